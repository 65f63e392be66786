#include "collect/codex_reader.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <simdjson.h>

#include "collect/clock.h"
#include "collect/line_reader.h"
#include "collect/log_walk.h"
#include "collect/price_list.h"
#include "collect/timestamp.h"

namespace {

namespace dom = simdjson::dom;

static_assert(LineReader::PADDING >= simdjson::SIMDJSON_PADDING);

const char* const POSITIONS_KEY = "codex_positions";
// Unknown models are priced as this one, Codex CLI's default.
const char* const FALLBACK_MODEL = "gpt-5";
constexpr size_t UUID_LENGTH = 36;

// One request's counts as Codex CLI reports them: cached input is inside
// the input, reasoning inside the output.
struct RequestUsage {
  int64_t input = 0;
  int64_t cached = 0;
  int64_t output = 0;
  int64_t reasoning = 0;
  int64_t total = 0;

  bool empty() const { return input == 0 && cached == 0 && output == 0; }
};

int64_t count(dom::object usage, std::string_view name) {
  int64_t value = 0;
  if (usage[name].get(value)) return 0;  // absent or not an integer
  return std::max<int64_t>(value, 0);
}

// The counts of `value`, or nothing when it is not an object (an exporter
// may have replaced it by a text such as "[REDACTED]").
std::optional<RequestUsage> usage_of(dom::element value) {
  dom::object usage;
  if (value.get(usage)) return std::nullopt;
  return RequestUsage{count(usage, "input_tokens"), count(usage, "cached_input_tokens"),
                      count(usage, "output_tokens"), count(usage, "reasoning_output_tokens"),
                      count(usage, "total_tokens")};
}

void append_counts(std::string& key, const RequestUsage& usage) {
  for (const int64_t n : {usage.input, usage.cached, usage.output, usage.reasoning, usage.total}) {
    key += ':';
    key += std::to_string(n);
  }
}

// The session id at the end of "rollout-<local time>-<session id>.jsonl",
// else the file's name without its extension.
std::string session_of(const std::string& path) {
  const std::string stem = std::filesystem::path(path).stem().string();
  return stem.size() > UUID_LENGTH && stem[stem.size() - UUID_LENGTH - 1] == '-'
             ? stem.substr(stem.size() - UUID_LENGTH)
             : stem;
}

// Reads one session file's lines: follows the model named by turn contexts
// and turns token counts into events.
class SessionLines {
 public:
  SessionLines(const std::string& path, std::optional<std::string> model, const PriceList& prices,
               const Clock& clock)
      : _session(session_of(path)), _model(std::move(model)), _prices(prices), _clock(clock) {}

  // Reads `line`; false when it is not JSON (perhaps not yet: still being
  // written). Adds the event of a token count to `events` unless its key is
  // in `seen`.
  bool read(std::string_view line, std::unordered_set<std::string>& seen,
            std::vector<UsageEvent>& events) {
    // Most lines are messages and tool output: only two kinds matter.
    const bool counts = line.find("\"token_count\"") != std::string_view::npos;
    if (!counts && line.find("\"turn_context\"") == std::string_view::npos) return true;
    dom::object record;
    if (_parser.parse(line.data(), line.size(), false).get(record)) return false;
    std::string_view type;
    if (record["type"].get(type)) return true;
    if (type == "turn_context") {
      std::string_view model;
      if (!record["payload"]["model"].get(model)) _model = std::string(model);
    } else if (type == "event_msg" && counts) {
      add_request(record, seen, events);
    }
    return true;
  }

  const std::optional<std::string>& model() const { return _model; }

 private:
  void add_request(dom::object record, std::unordered_set<std::string>& seen,
                   std::vector<UsageEvent>& events) {
    dom::object payload;
    std::string_view payload_type;
    if (record["payload"].get(payload) || payload["type"].get(payload_type) ||
        payload_type != "token_count") {
      return;
    }
    dom::object info;
    if (payload["info"].get(info)) return;  // null: rate limits only
    dom::element last_value;
    if (info["last_token_usage"].get(last_value)) return;
    const std::optional<RequestUsage> last = usage_of(last_value);
    if (!last || last->empty()) return;
    dom::element running_value;
    const std::optional<RequestUsage> running =
        info["total_token_usage"].get(running_value) ? std::nullopt : usage_of(running_value);

    std::string key = "codex";
    append_counts(key, running.value_or(RequestUsage{}));
    append_counts(key, *last);
    if (!seen.insert(key).second) return;

    std::string_view timestamp;
    std::optional<std::string> occurred_at =
        record["timestamp"].get(timestamp) ? iso(Timestamp(), _clock)
                                           : iso(std::string(timestamp), _clock);
    if (!occurred_at) return;
    events.push_back(event_of(*last, std::move(key), std::move(*occurred_at)));
  }

  UsageEvent event_of(const RequestUsage& usage, std::string key, std::string occurred_at) {
    const int64_t cached = std::min(usage.cached, usage.input);
    const TokenUsage tokens{usage.input - cached, usage.output, 0, cached, {}, false};
    UsageEvent event;
    event.source = "codex";
    event.session_id = _session;
    event.model = _model;
    event.input_tokens = tokens.input;
    event.output_tokens = tokens.output;
    event.cache_tokens = cached;
    event.cost_usd = round_cost(usage_cost(prices_of_model(), utc_day(occurred_at), tokens));
    event.estimated = 0;
    event.event_key = std::move(key);
    event.occurred_at = std::move(occurred_at);
    return event;
  }

  const ModelPrices& prices_of_model() {
    if (!_priced || _priced_model != _model) {
      _priced_model = _model;
      _priced = _prices.find(_model.value_or(FALLBACK_MODEL));
      if (!_priced) _priced = _prices.find(FALLBACK_MODEL);
    }
    return *_priced;
  }

  std::string _session;
  std::optional<std::string> _model;
  const PriceList& _prices;
  const Clock& _clock;
  dom::parser _parser;
  std::optional<std::string> _priced_model;
  std::optional<ModelPrices> _priced;
};

}  // namespace

CodexReader::CodexReader(const Config& cfg, std::filesystem::path codex_home,
                         const PriceList& prices, const Clock& clock)
    : _sessions(std::move(codex_home) / "sessions"), _prices(prices), _clock(clock) {
  const auto positions = cfg.find(POSITIONS_KEY);
  if (positions == cfg.end() || !positions->is_object()) return;
  for (const auto& [path, position] : positions->items()) {
    const auto offset = position.find("offset");
    // Hand-edited junk is dropped: the file is then read from its start.
    if (offset == position.end() || !offset->is_number_integer()) continue;
    Position kept{offset->get<int64_t>(), std::nullopt};
    if (const auto model = position.find("model"); model != position.end() && model->is_string()) {
      kept.model = model->get<std::string>();
    }
    _positions.load(path, std::move(kept));
  }
}

std::vector<UsageEvent> CodexReader::read() {
  std::vector<UsageEvent> events;
  std::unordered_set<std::string> seen;
  LineReader reader;
  for (const FoundLog& log : find_logs(_sessions, ".jsonl")) {
    const Position* kept = _positions.find(log.path);
    Position start = kept ? *kept : Position{};
    if (start.offset > log.size) start = {};  // truncated or replaced
    if (start.offset == log.size) continue;
    SessionLines lines(log.path, start.model, _prices, _clock);
    const auto reached =
        reader.read(log.path, start.offset, [&](std::string_view line, LineReader::LineEnd end) {
          // A last line that is not JSON yet is read whole at the next poll.
          return lines.read(line, seen, events) || end != LineReader::LineEnd::end_of_file;
        });
    if (reached) _positions.stage(log.path, {*reached, lines.model()});
  }
  return events;
}

void CodexReader::commit(Config& cfg) {
  _positions.commit();
  // A source never seen adds nothing to the configuration.
  if (_positions.nothing_committed() && !cfg.contains(POSITIONS_KEY)) return;
  cfg[POSITIONS_KEY] = _positions.to_config([](const Position& position) {
    return Config{{"offset", position.offset},
                  {"model", position.model ? Config(*position.model) : Config(nullptr)}};
  });
}

void CodexReader::discard_staged() { _positions.discard_staged(); }

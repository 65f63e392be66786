#include "collect/gemini_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <simdjson.h>

#include "collect/clock.h"
#include "collect/log_walk.h"
#include "collect/price_list.h"
#include "collect/timestamp.h"

namespace {

namespace dom = simdjson::dom;

const char* const FILES_KEY = "gemini_files";
const char* const SENT_KEY = "gemini_sent";
constexpr std::string_view CHATS = "/chats/";

// One reply of the model, as its latest copy says.
struct Reply {
  std::string session;
  std::optional<std::string> model;
  int64_t input = 0;  // cached inside
  int64_t cached = 0;
  int64_t output = 0;
  int64_t thoughts = 0;
  int64_t tool = 0;
  std::string timestamp;

  // What the event's input, output and cache tokens add up to.
  int64_t token_total() const { return input + output + thoughts + tool; }
};

int64_t count(dom::object tokens, std::string_view name) {
  int64_t value = 0;
  if (tokens[name].get(value)) return 0;  // absent or not an integer
  return std::max<int64_t>(value, 0);
}

std::string text_member(dom::object object, std::string_view name) {
  std::string_view text;
  return object[name].get(text) ? std::string() : std::string(text);
}

// The replies of one chat file by message id, each its latest copy.
class ChatReplies {
 public:
  explicit ChatReplies(std::string session) : _session(std::move(session)) {}

  // Reads a header, message or "$set" record.
  void add_record(dom::object record) {
    dom::object set;
    if (!record["$set"].get(set)) {
      add_header(set);
    } else if (record["type"].error() == simdjson::NO_SUCH_FIELD) {
      add_header(record);
    } else {
      add_message(record);
    }
  }

  std::unordered_map<std::string, Reply>& replies() { return _replies; }

 private:
  // A header, or a "$set" of its fields: the session id, and messages.
  void add_header(dom::object header) {
    if (std::string id = text_member(header, "sessionId"); !id.empty()) _session = std::move(id);
    dom::array messages;
    if (header["messages"].get(messages)) return;
    for (dom::element message : messages) {
      dom::object object;
      if (!message.get(object)) add_message(object);
    }
  }

  // A message; only the model's replies with token counts are requests (a
  // cancelled one has none).
  void add_message(dom::object message) {
    std::string_view type;
    dom::object tokens;
    std::string id = text_member(message, "id");
    if (message["type"].get(type) || type != "gemini" || message["tokens"].get(tokens) ||
        id.empty()) {
      return;
    }
    Reply reply{_session, std::nullopt, count(tokens, "input"), count(tokens, "cached"),
                count(tokens, "output"), count(tokens, "thoughts"), count(tokens, "tool"),
                text_member(message, "timestamp")};
    if (std::string model = text_member(message, "model"); !model.empty()) reply.model = model;
    if (reply.token_total() == 0) return;
    _replies.insert_or_assign(std::move(id), std::move(reply));
  }

  std::string _session;
  std::unordered_map<std::string, Reply> _replies;
};

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The replies of the chat at `path`, or nothing when it cannot be read or
// parsed whole (perhaps caught while it is rewritten).
std::optional<std::unordered_map<std::string, Reply>> replies_of(const std::string& path,
                                                                  dom::parser& parser) {
  simdjson::padded_string text;
  if (simdjson::padded_string::load(path).get(text)) return std::nullopt;
  ChatReplies chat(std::filesystem::path(path).stem().string());
  if (ends_with(path, ".jsonl")) {
    dom::document_stream records;
    if (parser.parse_many(text).get(records)) return std::nullopt;
    for (auto record : records) {
      dom::object object;
      if (record.get(object)) return std::nullopt;
      chat.add_record(object);
    }
  } else {
    dom::object document;
    if (parser.parse(text).get(document)) return std::nullopt;
    chat.add_record(document);
  }
  return std::move(chat.replies());
}

UsageEvent event_of(const std::string& id, const Reply& reply, const PriceList& prices,
                    const Clock& clock) {
  const int64_t cached = std::min(reply.cached, reply.input);
  // Thoughts and tool-use tokens are billed as output.
  const TokenUsage tokens{reply.input - cached, reply.output + reply.thoughts + reply.tool, 0,
                          cached, {}, false};
  UsageEvent event;
  event.source = "gemini";
  event.session_id = reply.session;
  event.model = reply.model;
  event.input_tokens = tokens.input;
  event.output_tokens = tokens.output;
  event.cache_tokens = cached;
  event.occurred_at = iso(reply.timestamp, clock).value_or(std::string());
  event.cost_usd = round_cost(usage_cost(prices.prices_for(reply.model.value_or("")),
                                         utc_day(event.occurred_at), tokens));
  event.estimated = 0;
  event.event_key = "gemini:" + id;
  return event;
}

std::optional<GeminiReader::Stamp> stamp_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return GeminiReader::Stamp{static_cast<int64_t>(info.st_size),
                             static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                                 info.st_mtim.tv_nsec};
}

}  // namespace

GeminiReader::GeminiReader(const Config& cfg, const std::filesystem::path& home,
                           const PriceList& prices, const Clock& clock)
    : _projects(home / ".gemini/tmp"), _prices(prices), _clock(clock) {
  // Hand-edited junk is dropped: the file is then read again, and a message
  // sent again, which the backend recognises by its key.
  if (const auto files = cfg.find(FILES_KEY); files != cfg.end() && files->is_object()) {
    for (const auto& [path, stamp] : files->items()) {
      if (stamp.is_array() && stamp.size() == 2 && stamp[0].is_number_integer() &&
          stamp[1].is_number_integer()) {
        _files.load(path, {stamp[0].get<int64_t>(), stamp[1].get<int64_t>()});
      }
    }
  }
  if (const auto sent = cfg.find(SENT_KEY); sent != cfg.end() && sent->is_object()) {
    for (const auto& [id, total] : sent->items()) {
      if (total.is_number_integer()) _sent.load(id, total.get<int64_t>());
    }
  }
}

std::vector<std::string> GeminiReader::chat_files() const {
  std::vector<std::string> paths;
  for (const std::string_view suffix : {".json", ".jsonl"}) {
    for (FoundLog& found : find_logs(_projects, suffix)) {
      if (found.path.find(CHATS, _projects.string().size()) != std::string::npos) {
        paths.push_back(std::move(found.path));
      }
    }
  }
  return paths;
}

std::vector<UsageEvent> GeminiReader::read() {
  // Every reply of the files that changed, the copy with the larger total
  // winning where a chat is kept twice.
  std::unordered_map<std::string, Reply> replies;
  dom::parser parser;
  for (const std::string& path : chat_files()) {
    const std::optional<Stamp> stamp = stamp_of(path);
    if (!stamp) continue;
    if (const Stamp* read = _files.find(path); read && *read == *stamp) continue;
    std::optional<std::unordered_map<std::string, Reply>> found = replies_of(path, parser);
    if (!found) continue;  // tried again at the next poll
    for (auto& [id, reply] : *found) {
      const auto kept = replies.find(id);
      if (kept == replies.end()) {
        replies.emplace(id, std::move(reply));
      } else if (reply.token_total() > kept->second.token_total()) {
        kept->second = std::move(reply);
      }
    }
    _files.stage(path, *stamp);
  }

  std::vector<UsageEvent> events;
  for (const auto& [id, reply] : replies) {
    const int64_t* sent = _sent.find(id);
    if (sent && *sent >= reply.token_total()) continue;
    events.push_back(event_of(id, reply, _prices, _clock));
    _sent.stage(id, reply.token_total());
  }
  std::sort(events.begin(), events.end(), [](const UsageEvent& a, const UsageEvent& b) {
    return std::tie(a.occurred_at, a.event_key) < std::tie(b.occurred_at, b.event_key);
  });
  return events;
}

void GeminiReader::commit(Config& cfg) {
  _files.commit();
  _sent.commit();
  // A source never seen adds nothing to the configuration.
  if (_files.nothing_committed() && !cfg.contains(FILES_KEY)) return;
  cfg[FILES_KEY] = _files.to_config(
      [](const Stamp& stamp) { return Config::array({stamp.size, stamp.modified_ns}); });
  cfg[SENT_KEY] = _sent.to_config([](int64_t total) { return Config(total); });
}

void GeminiReader::discard_staged() {
  _files.discard_staged();
  _sent.discard_staged();
}

#include "collect/collector.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>

#include <simdjson.h>

#include "collect/clock.h"
#include "collect/json_text.h"
#include "collect/line_reader.h"
#include "collect/log_walk.h"
#include "collect/price_list.h"
#include "collect/pricing.h"
#include "collect/timestamp.h"

namespace {

namespace od = simdjson::ondemand;

static_assert(LineReader::PADDING >= simdjson::SIMDJSON_PADDING);

// How far a JSON value could be read. A shape fault is valid JSON of a form
// we cannot use: the line yields no event, but it is a whole line.
enum class Read { ok, shape_fault, malformed };

Read checked(simdjson::error_code error) { return error ? Read::malformed : Read::ok; }

// A member used as text: a string as it stands, a number in decimal. Empty
// when absent, empty, zero, or of another kind.
struct TextMember {
  std::string_view text;  // into the parser's buffers, valid for one line
  std::string number;

  bool present() const { return !text.empty() || !number.empty(); }
  std::string value() const { return number.empty() ? std::string(text) : number; }
};

struct Usage {
  bool present = false;  // an object with at least one member
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_write = 0;
  int64_t cache_read = 0;
  // Cache creation split into 5-minute and 1-hour writes, when both are given.
  std::optional<int64_t> write_5m;
  std::optional<int64_t> write_1h;
  bool fast = false;  // "speed": "fast"
};

struct Message {
  Usage usage;
  TextMember model;
  TextMember id;  // one id for every copy of a streamed response
};

using RawTimestamp = std::variant<std::monostate, double, std::string_view>;

// The members of one log line that an event is made of. When a member
// appears twice, the later one counts, as in most JSON readers.
struct Record {
  Message message;
  Usage usage;
  TextMember model;
  TextMember uuid;
  TextMember request_id;
  TextMember session_id;
  RawTimestamp timestamp;
};

// Whether `value` is one of null, false, 0, "", [] or {}: such a member
// counts as absent.
Read read_emptiness(od::value& value, bool& empty) {
  od::json_type type;
  if (value.type().get(type)) return Read::malformed;
  switch (type) {
    case od::json_type::null: {
      bool is_null = false;
      if (value.is_null().get(is_null) || !is_null) return Read::malformed;
      empty = true;
      return Read::ok;
    }
    case od::json_type::boolean: {
      bool flag = false;
      if (value.get_bool().get(flag)) return Read::malformed;
      empty = !flag;
      return Read::ok;
    }
    case od::json_type::number: {
      double number = 0;
      if (value.get_double().get(number)) return Read::malformed;
      empty = number == 0;
      return Read::ok;
    }
    case od::json_type::string: {
      std::string_view text;
      if (value.get_string().get(text)) return Read::malformed;
      empty = text.empty();
      return Read::ok;
    }
    case od::json_type::array: {
      od::array array;
      if (value.get_array().get(array)) return Read::malformed;
      return checked(array.is_empty().get(empty));
    }
    case od::json_type::object: {
      od::object object;
      if (value.get_object().get(object)) return Read::malformed;
      return checked(object.is_empty().get(empty));
    }
  }
  return Read::malformed;
}

// A value that is not an object is fine only when it counts as absent.
Read read_non_object(od::value& value) {
  bool empty = false;
  const Read read = read_emptiness(value, empty);
  return read != Read::ok ? read : empty ? Read::ok : Read::shape_fault;
}

bool decimal_digits(std::string_view text) {
  return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A token count: a number (a fraction cut toward zero), a string of decimal
// digits, or absent (0). Anything else is a shape fault.
Read read_count(od::value& value, int64_t& count) {
  od::json_type type;
  if (value.type().get(type)) return Read::malformed;
  switch (type) {
    case od::json_type::number: {
      od::number_type kind;
      if (value.get_number_type().get(kind)) return Read::malformed;
      if (kind == od::number_type::signed_integer) return checked(value.get_int64().get(count));
      if (kind == od::number_type::unsigned_integer) return Read::shape_fault;
      double number = 0;
      if (value.get_double().get(number)) return Read::malformed;
      if (!(number > -9223372036854775808.0 && number < 9223372036854775808.0)) {
        return Read::shape_fault;
      }
      count = static_cast<int64_t>(number);
      return Read::ok;
    }
    case od::json_type::string: {
      std::string_view text;
      if (value.get_string().get(text)) return Read::malformed;
      count = 0;
      if (text.empty()) return Read::ok;
      if (!decimal_digits(text)) return Read::shape_fault;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
      return error == std::errc() && end == text.data() + text.size() ? Read::ok : Read::shape_fault;
    }
    case od::json_type::boolean: {
      bool flag = false;
      if (value.get_bool().get(flag)) return Read::malformed;
      count = flag ? 1 : 0;
      return Read::ok;
    }
    default:
      count = 0;
      return read_non_object(value);
  }
}

Read read_text(od::value& value, TextMember& member) {
  member = {};
  od::json_type type;
  if (value.type().get(type)) return Read::malformed;
  if (type == od::json_type::string) return checked(value.get_string().get(member.text));
  if (type != od::json_type::number) return Read::ok;  // passed over, like an absent member
  od::number_type kind;
  if (value.get_number_type().get(kind)) return Read::malformed;
  if (kind == od::number_type::signed_integer) {
    int64_t number = 0;
    if (value.get_int64().get(number)) return Read::malformed;
    if (number != 0) member.number = std::to_string(number);
  } else if (kind == od::number_type::unsigned_integer) {
    uint64_t number = 0;
    if (value.get_uint64().get(number)) return Read::malformed;
    member.number = std::to_string(number);
  } else {
    double number = 0;
    if (value.get_double().get(number)) return Read::malformed;
    if (number != 0) member.number = shortest_double(number);
  }
  return Read::ok;
}

Read read_timestamp(od::value& value, RawTimestamp& timestamp) {
  timestamp = std::monostate{};
  od::json_type type;
  if (value.type().get(type)) return Read::malformed;
  switch (type) {
    case od::json_type::string: {
      std::string_view text;
      if (value.get_string().get(text)) return Read::malformed;
      timestamp = text;
      return Read::ok;
    }
    case od::json_type::number: {
      double number = 0;
      if (value.get_double().get(number)) return Read::malformed;
      timestamp = number;
      return Read::ok;
    }
    case od::json_type::boolean: {
      bool flag = false;
      if (value.get_bool().get(flag)) return Read::malformed;
      timestamp = flag ? 1.0 : 0.0;
      return Read::ok;
    }
    default:
      return Read::ok;  // null, or a container that says no time
  }
}

// Calls read_member(key, value) for every member of the object `value`;
// `any` tells whether it had one. A value that is not an object must count
// as absent.
template <typename ReadMember>
Read read_object(od::value& value, bool& any, ReadMember read_member) {
  any = false;
  od::json_type type;
  if (value.type().get(type)) return Read::malformed;
  if (type != od::json_type::object) return read_non_object(value);
  od::object object;
  if (value.get_object().get(object)) return Read::malformed;
  for (auto member : object) {
    od::field field;
    std::string_view key;
    if (std::move(member).get(field) || field.unescaped_key().get(key)) return Read::malformed;
    any = true;
    if (const Read read = read_member(key, field.value()); read != Read::ok) return read;
  }
  return Read::ok;
}

// Only a pricing detail: a form we cannot use leaves the price at its
// plain rates instead of dropping the usage.
Read ignoring_shape_faults(Read read) { return read == Read::shape_fault ? Read::ok : read; }

Read read_cache_split(od::value& value, Usage& usage) {
  std::optional<int64_t> write_5m, write_1h;
  bool any = false;
  const Read read = read_object(value, any, [&](std::string_view key, od::value& count) {
    std::optional<int64_t>* slot = key == "ephemeral_5m_input_tokens"   ? &write_5m
                                   : key == "ephemeral_1h_input_tokens" ? &write_1h
                                                                        : nullptr;
    if (!slot) return Read::ok;
    int64_t tokens = 0;
    const Read counted = read_count(count, tokens);
    if (counted == Read::ok) *slot = tokens;
    return counted;
  });
  if (read == Read::ok && write_5m && write_1h) {
    usage.write_5m = write_5m;
    usage.write_1h = write_1h;
  }
  return ignoring_shape_faults(read);
}

Read read_speed(od::value& value, Usage& usage) {
  std::string_view speed;
  usage.fast = !value.get_string().get(speed) && speed == "fast";
  return Read::ok;
}

Read read_usage(od::value& value, Usage& usage) {
  usage = {};
  return read_object(value, usage.present, [&](std::string_view key, od::value& count) {
    if (key == "cache_creation") return read_cache_split(count, usage);
    if (key == "speed") return read_speed(count, usage);
    int64_t* slot = key == "input_tokens"                  ? &usage.input
                    : key == "output_tokens"               ? &usage.output
                    : key == "cache_creation_input_tokens" ? &usage.cache_write
                    : key == "cache_read_input_tokens"     ? &usage.cache_read
                                                           : nullptr;
    return slot ? read_count(count, *slot) : Read::ok;
  });
}

Read read_message(od::value& value, Message& message) {
  message = {};
  bool any = false;
  return read_object(value, any, [&](std::string_view key, od::value& member) {
    if (key == "usage") return read_usage(member, message.usage);
    if (key == "model") return read_text(member, message.model);
    if (key == "id") return read_text(member, message.id);
    return Read::ok;
  });
}

Read read_member(std::string_view key, od::value& value, Record& record) {
  if (key == "message") return read_message(value, record.message);
  if (key == "usage") return read_usage(value, record.usage);
  if (key == "model") return read_text(value, record.model);
  if (key == "uuid") return read_text(value, record.uuid);
  if (key == "requestId") return read_text(value, record.request_id);
  if (key == "sessionId") return read_text(value, record.session_id);
  if (key == "timestamp") return read_timestamp(value, record.timestamp);
  return Read::ok;
}

// Python's whitespace among the ASCII characters.
constexpr std::string_view WHITESPACE = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

std::string_view trimmed(std::string_view line) {
  const size_t first = line.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(WHITESPACE) - first + 1);
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t utf8_sequence(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const bool second = lead == 0xE0   ? continuation(1, 0xA0)
                        : lead == 0xED ? continuation(1, 0x80, 0x9F)
                                       : continuation(1);
    return second && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const bool second = lead == 0xF0   ? continuation(1, 0x90)
                        : lead == 0xF4 ? continuation(1, 0x80, 0x8F)
                                       : continuation(1);
    return second && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// `text` with every byte dropped that is not part of well-formed UTF-8,
// as a lenient decoder reads it, into `out` with room for the parser's padding.
void drop_undecodable(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  while (!text.empty()) {
    const size_t length = utf8_sequence(text);
    out.append(text.substr(0, length));
    text.remove_prefix(length == 0 ? 1 : length);
  }
}

// FNV-1a: small, and the same from one run to the next, so a line read again
// after a restart gets the key it had before.
uint64_t fnv1a64(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void append_text(std::string& out, const TextMember& member) {
  if (member.number.empty()) {
    out += member.text;
  } else {
    out += member.number;
  }
}

// Claude Code writes a line per content block of a response, each with the
// same message id and request id: the response is the unit of usage.
void write_event_key(const Record& record, std::string_view line, const std::string& path,
                     std::string& key) {
  key.clear();
  if (record.message.id.present()) {
    append_text(key, record.message.id);
    if (record.request_id.present()) {
      key += ':';
      append_text(key, record.request_id);
    }
  } else if (record.uuid.present()) {
    append_text(key, record.uuid);
  } else if (record.request_id.present()) {
    append_text(key, record.request_id);
  } else {
    key = path + ':' + std::to_string(std::bit_cast<int64_t>(fnv1a64(line)));
  }
}

const Usage& usage_of(const Record& record) {
  return record.message.usage.present ? record.message.usage : record.usage;
}

int64_t token_total(const Usage& usage) {
  return usage.input + usage.output + usage.cache_write + usage.cache_read;
}

std::optional<std::string> occurred_at(const RawTimestamp& raw, const Clock& clock) {
  // Claude Code writes ISO texts, which are kept as they stand: copied once
  // here rather than once more through the general conversion.
  if (const auto* text = std::get_if<std::string_view>(&raw); text && !text->empty()) {
    return std::string(*text);
  }
  const auto* number = std::get_if<double>(&raw);
  return iso(number ? Timestamp(*number) : Timestamp(), clock);
}

// The prices of the model named last: a log names the same model line after
// line, and finding a model's row costs more than the rest of pricing.
class LastModelPrice {
 public:
  const VersionPrice& of(std::string_view model) {
    if (!_card || model != _model) {
      _model = model;
      _card = price_card_for(model);
    }
    return *_card;
  }

 private:
  std::string _model;
  std::optional<VersionPrice> _card;
};

// The event of a record with usage, under `key`; nothing when its time
// cannot be told.
std::optional<UsageEvent> event_from(const Record& record, const std::string& key,
                                     const std::string& path, const Clock& clock,
                                     LastModelPrice& prices) {
  std::optional<std::string> time = occurred_at(record.timestamp, clock);
  if (!time) return std::nullopt;
  const Usage& usage = usage_of(record);
  const TextMember& model = record.message.model.present() ? record.message.model : record.model;

  UsageEvent event;
  event.source = "claude_code";
  event.session_id = record.session_id.present() ? record.session_id.value() : base_name(path);
  if (model.present()) event.model = model.value();
  event.input_tokens = usage.input;
  event.output_tokens = usage.output;
  event.cache_tokens = usage.cache_write + usage.cache_read;
  TokenUsage tokens{usage.input, usage.output, usage.cache_write, usage.cache_read, {}, usage.fast};
  if (usage.write_5m && usage.write_1h) tokens.cache_write_5m_1h = {*usage.write_5m, *usage.write_1h};
  event.cost_usd = round_cost(
      usage_cost(prices.of(event.model ? std::string_view(*event.model) : std::string_view()), tokens));
  event.estimated = 0;
  event.event_key = key;
  event.occurred_at = std::move(*time);
  return event;
}

// Turns log lines into events with one parser whose buffers are kept from
// line to line. A line is read first, and made into an event only when
// wanted: a copy no larger than the one kept (a resumed session repeats
// earlier lines) is dropped on its key and token total alone.
class LineParser {
 public:
  explicit LineParser(const Clock& clock) : _clock(clock) {}

  // Reads `line`, which must be followed by at least SIMDJSON_PADDING
  // readable bytes. False when it is not JSON, or not yet (still being
  // written). What the accessors below tell is valid until the next read.
  bool read(std::string_view line) {
    line = trimmed(line);
    _record = {};
    _read = line.empty() ? Read::malformed : _read_record(line, _record);
    if (_read == Read::malformed && !simdjson::validate_utf8(line)) {
      drop_undecodable(line, _decoded);
      line = trimmed(_decoded);
      _record = {};
      _read = line.empty() ? Read::malformed : _read_record(line, _record);
    }
    _line = line;
    return _read != Read::malformed;
  }

  bool has_usage() const { return _read == Read::ok && usage_of(_record).present; }

  // With has_usage(): the event's key, and its token total.
  const std::string& key(const std::string& path) {
    write_event_key(_record, _line, path, _key);
    return _key;
  }
  int64_t token_total() const { return ::token_total(usage_of(_record)); }

  // With has_usage(), after key(): the event of the line.
  std::optional<UsageEvent> event(const std::string& path) {
    return event_from(_record, _key, path, _clock, _prices);
  }

  // The event of `line`, if it makes one.
  std::optional<UsageEvent> parse(std::string_view line, const std::string& path) {
    if (!read(line) || !has_usage()) return std::nullopt;
    key(path);
    return event(path);
  }

 private:
  Read _read_record(std::string_view line, Record& record) {
    od::document document;
    const simdjson::padded_string_view json(line.data(), line.size(),
                                            line.size() + simdjson::SIMDJSON_PADDING);
    if (_parser.iterate(json).get(document)) return Read::malformed;
    od::object root;
    if (const auto error = document.get_object().get(root)) {
      return error == simdjson::INCORRECT_TYPE ? Read::shape_fault : Read::malformed;
    }
    for (auto member : root) {
      od::field field;
      std::string_view key;
      if (std::move(member).get(field) || field.unescaped_key().get(key)) return Read::malformed;
      if (const Read read = read_member(key, field.value(), record); read != Read::ok) return read;
    }
    // Text after the object makes the line something other than one JSON value.
    const char* rest = nullptr;
    return document.current_location().get(rest) == simdjson::OUT_OF_BOUNDS ? Read::ok
                                                                             : Read::malformed;
  }

  od::parser _parser;
  std::string _decoded;
  Record _record;
  Read _read = Read::malformed;
  std::string_view _line;  // the line as read: into the caller's buffer or _decoded
  std::string _key;
  LastModelPrice _prices;
  const Clock& _clock;
};

// A pattern of CLAUDE_GLOBS split into the directory to walk and the ending
// of log names.
constexpr std::string_view ANY_DEPTH = "/**/*";
constexpr std::string_view projects_dir(std::string_view glob) {
  return glob.substr(0, glob.find(ANY_DEPTH));
}
constexpr std::string_view log_suffix(std::string_view glob) {
  return glob.substr(glob.find(ANY_DEPTH) + ANY_DEPTH.size());
}

int64_t event_tokens(const UsageEvent& event) {
  return event.input_tokens + event.output_tokens + event.cache_tokens;
}

// The events of one poll, one per key: the copy with the largest token
// total, at the place of the first copy. Streamed copies of a response repeat
// its input and cache counts while the output grows toward the final copy.
// The index holds positions in the list, and looks keys up as they stand in
// the parser's buffer: no key is copied only to be compared.
class CollapsedEvents {
 public:
  explicit CollapsedEvents(size_t expected) : _index(expected, KeyHash{&_events}, KeyEqual{&_events}) {
    _events.reserve(expected);
  }
  CollapsedEvents(const CollapsedEvents&) = delete;
  CollapsedEvents& operator=(const CollapsedEvents&) = delete;

  // Where the copy kept under `key` is, if there is one.
  std::optional<size_t> find(std::string_view key) const {
    const auto it = _index.find(key);
    return it == _index.end() ? std::nullopt : std::optional<size_t>(*it);
  }

  int64_t token_total(size_t at) const { return event_tokens(_events[at]); }

  // Keeps `event` in place of the copy at `kept`, found under its key, or
  // last when find() found none.
  void keep(std::optional<size_t> kept, UsageEvent event) {
    if (kept) {
      _events[*kept] = std::move(event);
      return;
    }
    _events.push_back(std::move(event));
    _index.insert(_events.size() - 1);
  }

  // Keeps `event` unless the copy kept under its key is at least as large.
  void offer(UsageEvent event) {
    const std::optional<size_t> kept = find(event.event_key);
    if (kept && token_total(*kept) >= event_tokens(event)) return;
    keep(kept, std::move(event));
  }

  std::vector<UsageEvent> take() {
    _index.clear();
    return std::move(_events);
  }

 private:
  struct KeyHash {
    using is_transparent = void;
    const std::vector<UsageEvent>* events;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
    size_t operator()(size_t at) const { return (*this)((*events)[at].event_key); }
  };
  struct KeyEqual {
    using is_transparent = void;
    const std::vector<UsageEvent>* events;
    std::string_view key(std::string_view text) const { return text; }
    std::string_view key(size_t at) const { return (*events)[at].event_key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const { return key(a) == key(b); }
  };

  std::vector<UsageEvent> _events;
  std::unordered_set<size_t, KeyHash, KeyEqual> _index;
};

// Room for one event per 4 KiB to read, about what assistant turns weigh
// in a session log: a list grown by doubling touches every page twice,
// and fresh pages are dear. Pages reserved but not used cost nothing.
constexpr int64_t BYTES_PER_EVENT = 4096;

struct Unread {
  std::string path;
  int64_t start = 0;
  int64_t size = 0;
};

// What one log gave: its events, the copies of a response already
// collapsed within it, and the offset reached (none when it failed).
struct LogEvents {
  std::vector<UsageEvent> events;
  std::optional<int64_t> reached;
};

// No line with usage comes near this: a response's text is bounded by its
// output tokens. A longer line (a huge tool result, or garbage) is passed
// over unparsed, also when it is the last: parsing it would take several
// times its size in memory, and reading it again at every poll its time.
constexpr size_t LONGEST_USAGE_LINE = 16 << 20;

LogEvents read_log(const Unread& log, LineReader& reader, LineParser& parser) {
  CollapsedEvents events(static_cast<size_t>((log.size - log.start) / BYTES_PER_EVENT));
  const auto reached = reader.read(log.path, log.start, [&](std::string_view line, LineReader::LineEnd end) {
    if (line.size() > LONGEST_USAGE_LINE) return true;
    // A last line that is not JSON yet is most likely still being written:
    // it is read whole at the next poll.
    if (!parser.read(line)) return end != LineReader::LineEnd::end_of_file;
    if (!parser.has_usage()) return true;
    const std::optional<size_t> kept = events.find(parser.key(log.path));
    if (kept && events.token_total(*kept) >= parser.token_total()) return true;
    if (auto event = parser.event(log.path)) events.keep(kept, std::move(*event));
    return true;
  });
  return {events.take(), reached};
}

// Reads every log on as many threads as the machine has cores (a first
// sync reads a whole history), each thread taking the next log not yet
// taken. `take(i, read)` gets the result of logs[i], in the order of `logs`
// and one call at a time, as soon as the logs before it were taken: a log's
// list is given back while later logs are still being read. An exception on
// any thread stops the others and is thrown here once all have ended.
template <typename Take>
void read_logs(const std::vector<Unread>& logs, const Clock& clock, Take take) {
  std::mutex lock;  // guards everything below but `next`
  std::vector<std::optional<LogEvents>> done(logs.size());
  size_t next_to_take = 0;
  std::exception_ptr failure;
  std::atomic<size_t> next{0};
  const auto work = [&] {
    try {
      LineReader reader;
      LineParser parser(clock);
      for (size_t i; (i = next.fetch_add(1)) < logs.size();) {
        LogEvents read = read_log(logs[i], reader, parser);
        const std::scoped_lock locked(lock);
        done[i] = std::move(read);
        for (; next_to_take < logs.size() && done[next_to_take]; ++next_to_take) {
          take(next_to_take, std::move(*done[next_to_take]));
          done[next_to_take].reset();
        }
      }
    } catch (...) {
      next = logs.size();
      const std::scoped_lock locked(lock);
      if (!failure) failure = std::current_exception();
    }
  };
  const size_t threads = std::min<size_t>(std::max(1U, std::thread::hardware_concurrency()), logs.size());
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::vector<UsageEvent> Collector::claude_events() {
  std::vector<Unread> unread;
  int64_t unread_bytes = 0;
  std::vector<FoundLog> logs;
  for (const std::string_view glob : CLAUDE_GLOBS) {
    std::vector<FoundLog> found = find_logs(_home / projects_dir(glob), log_suffix(glob));
    logs.insert(logs.end(), std::make_move_iterator(found.begin()),
                std::make_move_iterator(found.end()));
  }
  for (FoundLog& log : logs) {
    int64_t start = 0;
    if (const auto staged = _staged_claude.find(log.path); staged != _staged_claude.end()) {
      start = staged->second;
    } else if (const auto committed = _claude_offsets.find(log.path);
               committed != _claude_offsets.end()) {
      start = committed->second;
    }
    if (start > log.size) start = 0;  // truncated or replaced
    if (start == log.size) continue;
    unread_bytes += log.size - start;
    unread.push_back({std::move(log.path), start, log.size});
  }

  CollapsedEvents events(static_cast<size_t>(unread_bytes / BYTES_PER_EVENT));
  read_logs(unread, _clock, [&](size_t i, LogEvents read) {
    for (UsageEvent& event : read.events) events.offer(std::move(event));
    if (read.reached) _staged_claude[unread[i].path] = *read.reached;
  });
  return events.take();
}

std::optional<UsageEvent> Collector::_parse_claude_line(std::string_view line,
                                                        const std::string& path) const {
  std::string padded;
  padded.reserve(line.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(line);
  LineParser parser(_clock);
  return parser.parse(padded, path);
}

// The Cursor half of the Collector: new chat messages ("bubbles") in Cursor's
// state database, each priced from the length of its text.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <simdjson.h>

#include "collect/collector.h"
#include "collect/json_text.h"
#include "collect/pricing.h"
#include "collect/timestamp.h"

namespace fs = std::filesystem;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char* FIRST_SIGHT_QUERY = "SELECT MAX(rowid) FROM cursorDiskKV";
constexpr const char* NEW_BUBBLES_QUERY =
    "SELECT rowid, key, value FROM cursorDiskKV WHERE rowid > ? AND key LIKE 'bubbleId:%' "
    "ORDER BY rowid";

// ---------------------------------------------------------------------------
// Bubble documents

// What the reader takes from a bubble.
struct Bubble {
  int64_t text_length = 0;  // code points
  bool from_assistant = false;
  Timestamp occurred_at;
};

// Counts the bytes that begin a character, that is all but the continuation
// bytes 10xxxxxx, eight at a time: texts are long and every poll measures
// hundreds of them.
int64_t code_points(std::string_view utf8) {
  constexpr uint64_t LOW_BITS = 0x0101010101010101;
  const char* at = utf8.data();
  const char* const end = at + utf8.size();
  int64_t continuation = 0;
  while (end - at >= 8) {
    // One counter per byte; after at most 31 rounds the eight of them sum to
    // less than 256, which the multiplication adds up in the top byte.
    uint64_t counters = 0;
    for (int round = 0; round < 31 && end - at >= 8; ++round, at += 8) {
      uint64_t word;
      std::memcpy(&word, at, sizeof word);
      // Each byte's second bit shifted onto its top bit: top set, second clear.
      counters += ((word & ~(word << 1)) >> 7) & LOW_BITS;
    }
    continuation += static_cast<int64_t>((counters * LOW_BITS) >> 56);
  }
  for (; at < end; ++at) continuation += (static_cast<unsigned char>(*at) & 0xC0) == 0x80;
  return static_cast<int64_t>(utf8.size()) - continuation;
}

// Whether a member counts as present: null, false, zero and empty texts,
// objects and arrays do not.
bool truthy(simdjson::dom::element value) {
  using Type = simdjson::dom::element_type;
  switch (value.type()) {
    case Type::OBJECT: {
      const simdjson::dom::object object = value;
      return object.begin() != object.end();
    }
    case Type::ARRAY: {
      const simdjson::dom::array array = value;
      return array.begin() != array.end();
    }
    case Type::STRING:
      return !std::string_view(value).empty();
    case Type::BOOL:
      return bool(value);
    case Type::NULL_VALUE:
      return false;
    default:
      return double(value) != 0;
  }
}

Timestamp timestamp_of(simdjson::dom::element value) {
  if (value.is_number()) return double(value);
  if (value.is_string()) return std::string(std::string_view(value));
  return std::monostate{};
}

// The length of a "text" member that is not a text: that of its JSON
// serialisation. Rare, so the document is parsed a second time, by a parser
// that keeps integers and fractions apart as they were written.
std::optional<int64_t> serialised_text_length(std::string_view json) {
  try {
    return code_points(json_text(nlohmann::ordered_json::parse(json).at("text")));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// One parser, reused for every bubble: it keeps its buffers between
// documents, so a poll allocates nothing per row for parsing. The whole
// document is checked (structure, UTF-8, escapes, numbers) before any member
// is read. Only one thread reads.
class BubbleParser {
 public:
  std::optional<Bubble> parse(std::string_view json) {
    // Not JSON; an empty value from SQLite may also come without a buffer.
    if (json.empty()) return std::nullopt;
    // A rare large document gets a parser of its own, so that the one kept
    // for the whole run stays small.
    if (json.size() > KEPT_CAPACITY) {
      simdjson::dom::parser large;
      return parse_with(large, json);
    }
    return parse_with(_parser, json);
  }

 private:
  static constexpr size_t KEPT_CAPACITY = 64 * 1024;

  static std::optional<Bubble> parse_with(simdjson::dom::parser& parser, std::string_view json) {
    simdjson::dom::object object;
    if (parser.parse(json.data(), json.size()).get(object)) return std::nullopt;
    std::optional<simdjson::dom::element> text, type, created_at, timestamp;
    // The last of duplicate members wins, as in most JSON readers.
    for (const simdjson::dom::key_value_pair member : object) {
      if (member.key == "text") text = member.value;
      else if (member.key == "type") type = member.value;
      else if (member.key == "createdAt") created_at = member.value;
      else if (member.key == "timestamp") timestamp = member.value;
    }
    Bubble bubble;
    if (text && truthy(*text)) {
      const auto length = text->is_string() ? code_points(std::string_view(*text))
                                            : serialised_text_length(json);
      if (!length) return std::nullopt;
      bubble.text_length = *length;
    }
    bubble.from_assistant = type && type->is_number() && double(*type) == 2;
    if (created_at && truthy(*created_at)) {
      bubble.occurred_at = timestamp_of(*created_at);
    } else if (timestamp) {
      bubble.occurred_at = timestamp_of(*timestamp);
    }
    return bubble;
  }

  simdjson::dom::parser _parser;
};

// "bubbleId:<session>:<bubble>" names its session in the second field.
std::optional<std::string> session_of(std::string_view key) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = key.substr(colon + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

// ---------------------------------------------------------------------------
// The database

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

enum class OpenMode {
  // Sees rows committed to the write-ahead log; never blocks Cursor's writes.
  read_only,
  // Ignores the log and every lock: the way in when the log cannot be used.
  immutable,
};

// A path as the path of a SQLite URI file name: "%", "?" and "#" would
// otherwise be read as an escape, the query or the fragment.
std::string uri_path(const fs::path& path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : path.string()) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.' ||
                            c == '_' || c == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += HEX[byte >> 4];
      encoded += HEX[byte & 0xF];
    }
  }
  return encoded;
}

std::string uri_for(const fs::path& db, OpenMode mode) {
  // Should the path not resolve, the empty one fails to open like any other.
  std::error_code error;
  // An empty authority ("file://") keeps a path that starts with "//" from
  // being read as a host name.
  std::string uri = "file://" + uri_path(fs::absolute(db, error)) + "?mode=ro";
  if (mode == OpenMode::immutable) uri += "&immutable=1";
  return uri;
}

// What one read of the database gave.
struct CursorRead {
  std::vector<UsageEvent> events;
  std::optional<int64_t> reached;  // the row id to stage; none after an error
  bool immutable_may_help = false;
};

class CursorReader {
 public:
  CursorReader(const Collector& collector, std::optional<int64_t> base)
      : _collector(collector), _base(base) {}

  CursorRead read(const fs::path& path, OpenMode mode) {
    CursorRead result;
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(uri_for(path, mode).c_str(), &handle,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // Closed on every path, the failed open included.
    const Database db(handle);
    if (opened != SQLITE_OK) return failed(db.get(), std::move(result));
    sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
    const bool ok = _base ? read_new_bubbles(db.get(), result) : read_table_end(db.get(), result);
    if (!ok) return failed(db.get(), std::move(result));
    return result;
  }

 private:
  // First sight: only where the table ends (0 when it is empty).
  bool read_table_end(sqlite3* db, CursorRead& result) const {
    const Statement statement = prepare(db, FIRST_SIGHT_QUERY);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return false;
    result.reached = sqlite3_column_int64(statement.get(), 0);  // NULL reads as 0
    return true;
  }

  bool read_new_bubbles(sqlite3* db, CursorRead& result) const {
    const Statement statement = prepare(db, NEW_BUBBLES_QUERY);
    if (!statement || sqlite3_bind_int64(statement.get(), 1, *_base) != SQLITE_OK) return false;
    int64_t reached = *_base;
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
      reached = std::max<int64_t>(reached, sqlite3_column_int64(statement.get(), 0));
      const std::optional<std::string_view> value = value_text(statement.get());
      if (!value) continue;
      if (auto event = _collector._parse_cursor_bubble(column_text(statement.get(), 1), *value)) {
        result.events.push_back(std::move(*event));
      }
    }
    if (step != SQLITE_DONE) return false;
    result.reached = reached;
    return true;
  }

  static Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    return Statement(statement);
  }

  static std::string_view column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return {text, static_cast<size_t>(sqlite3_column_bytes(statement, column))};
  }

  // The JSON text of the value column, stored as text or as bytes; a NULL or
  // a number holds none.
  static std::optional<std::string_view> value_text(sqlite3_stmt* statement) {
    constexpr int VALUE = 2;
    switch (sqlite3_column_type(statement, VALUE)) {
      case SQLITE_TEXT:
        return column_text(statement, VALUE);
      case SQLITE_BLOB:
        return std::string_view(static_cast<const char*>(sqlite3_column_blob(statement, VALUE)),
                                static_cast<size_t>(sqlite3_column_bytes(statement, VALUE)));
      default:
        return std::nullopt;
    }
  }

  // Keeps the events gathered so far and stages nothing. A missing table is
  // the same for every way of opening; any other error may come from the
  // write-ahead log, which the immutable open does without.
  static CursorRead failed(sqlite3* db, CursorRead result) {
    result.immutable_may_help =
        !std::string_view(sqlite3_errmsg(db)).starts_with("no such table");
    return result;
  }

  const Collector& _collector;
  const std::optional<int64_t> _base;
};

}  // namespace

std::vector<UsageEvent> Collector::cursor_events() {
  const fs::path path = _home / CURSOR_DB;
  std::error_code error;
  if (!fs::exists(path, error)) return {};
  CursorReader reader(*this, _staged_cursor ? _staged_cursor : _cursor_last_rowid);
  CursorRead read = reader.read(path, OpenMode::read_only);
  if (read.immutable_may_help) read = reader.read(path, OpenMode::immutable);
  if (read.reached) _staged_cursor = read.reached;
  return std::move(read.events);
}

std::optional<UsageEvent> Collector::_parse_cursor_bubble(std::string_view key,
                                                          std::string_view value) const {
  thread_local BubbleParser parser;
  std::optional<Bubble> bubble = parser.parse(value);
  if (!bubble) return std::nullopt;
  std::optional<std::string> occurred_at = iso(std::move(bubble->occurred_at), _clock);
  // A number too far from today to be a date makes the bubble unusable.
  if (!occurred_at) return std::nullopt;

  const int64_t tokens = std::max<int64_t>(1, bubble->text_length / 4);
  const int64_t input = bubble->from_assistant ? 0 : tokens;
  const int64_t output = bubble->from_assistant ? tokens : 0;
  return UsageEvent{
      .source = "cursor",
      .session_id = session_of(key),
      .model = "cursor",
      .input_tokens = input,
      .output_tokens = output,
      .cache_tokens = 0,
      .cost_usd = round_cost(input * DEFAULT_PRICE.in + output * DEFAULT_PRICE.out),
      .estimated = 1,
      .event_key = std::string(key),
      .occurred_at = std::move(*occurred_at),
  };
}

// The Cursor half of the Collector: new chat messages ("bubbles") in Cursor's
// state database, each priced from the length of its text.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <simdjson.h>

#include "collect/collector.h"
#include "collect/json_text.h"
#include "collect/pricing.h"
#include "collect/timestamp.h"

namespace fs = std::filesystem;
namespace od = simdjson::ondemand;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char* FIRST_SIGHT_QUERY = "SELECT MAX(rowid) FROM cursorDiskKV";
constexpr const char* NEW_BUBBLES_QUERY =
    "SELECT rowid, key, value FROM cursorDiskKV WHERE rowid > ? AND key LIKE 'bubbleId:%' "
    "ORDER BY rowid";

// ---------------------------------------------------------------------------
// Bubble documents

// A member of a bubble as far as the reader needs it: whether it counts as
// present (null, false, zero and empty texts, objects and arrays do not), its
// value when it is a text or a number, and its JSON text (with any blanks
// that follow it).
struct Member {
  bool truthy = false;
  std::variant<std::monostate, double, std::string_view> scalar;
  std::string_view raw;
};

// The members of a bubble that the reader uses. The last of duplicate members
// wins, as in the JSON readers Cursor's own tools use.
struct Bubble {
  int64_t text_length = 0;  // code points
  bool from_assistant = false;
  Member created_at;
  Member timestamp;
};

int64_t code_points(std::string_view utf8) {
  return std::count_if(utf8.begin(), utf8.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// Reads `value` to its end and answers whether it is truthy. Nothing is
// skipped unread: on-demand parsing accepts a malformed member nobody looks
// at, and a bubble must be valid JSON as a whole to count.
simdjson::simdjson_result<bool> check(od::value value) {
  od::json_type type;
  if (auto error = value.type().get(type)) return error;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (auto error = value.get_object().get(object)) return error;
      bool any = false;
      for (auto field : object) {
        std::string_view key;
        od::value member;
        if (auto error = field.unescaped_key().get(key)) return error;
        if (auto error = field.value().get(member)) return error;
        if (auto error = check(member).error()) return error;
        any = true;
      }
      return any;
    }
    case od::json_type::array: {
      od::array array;
      if (auto error = value.get_array().get(array)) return error;
      bool any = false;
      for (auto element : array) {
        od::value item;
        if (auto error = element.get(item)) return error;
        if (auto error = check(item).error()) return error;
        any = true;
      }
      return any;
    }
    case od::json_type::number: {
      double number;
      if (auto error = value.get_double().get(number)) return error;
      return number != 0;
    }
    case od::json_type::string: {
      std::string_view text;
      if (auto error = value.get_string().get(text)) return error;
      return !text.empty();
    }
    case od::json_type::boolean:
      return value.get_bool();
    case od::json_type::null: {
      bool is_null = false;
      if (auto error = value.is_null().get(is_null)) return error;
      if (!is_null) return simdjson::INCORRECT_TYPE;  // a misspelt literal
      return false;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

simdjson::simdjson_result<Member> read_member(od::value value) {
  Member member;
  const char* start = value.raw_json_token().data();
  od::json_type type;
  if (auto error = value.type().get(type)) return error;
  if (type == od::json_type::string) {
    std::string_view text;
    if (auto error = value.get_string().get(text)) return error;
    member.truthy = !text.empty();
    member.scalar = text;
  } else if (type == od::json_type::number) {
    double number;
    if (auto error = value.get_double().get(number)) return error;
    member.truthy = number != 0;
    member.scalar = number;
  } else if (auto error = check(value).get(member.truthy)) {
    return error;
  }
  // A bubble's members always have a "," or "}" after them.
  const char* end;
  if (auto error = value.current_location().get(end)) return error;
  member.raw = std::string_view(start, end - start);
  return member;
}

// The length of a "text" member that is not a text: that of its JSON
// serialisation. Rare, so the JSON is simply parsed a second time.
std::optional<int64_t> serialised_length(std::string_view raw) {
  try {
    return code_points(json_text(nlohmann::ordered_json::parse(raw)));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Timestamp timestamp_of(const Member& member) {
  if (const auto* number = std::get_if<double>(&member.scalar)) return *number;
  if (const auto* text = std::get_if<std::string_view>(&member.scalar)) return std::string(*text);
  return std::monostate{};
}

// One parser and one padded copy of the value, reused for every bubble: the
// parser keeps its buffers between documents, so a poll allocates nothing
// per row. Only one thread reads.
class BubbleParser {
 public:
  std::optional<Bubble> parse(std::string_view json) {
    _padded.assign(json);
    _padded.append(simdjson::SIMDJSON_PADDING, '\0');
    if (!simdjson::validate_utf8(_padded.data(), json.size())) return std::nullopt;
    od::document document;
    if (_parser.iterate(_padded.data(), json.size(), _padded.size()).get(document)) {
      return std::nullopt;
    }
    od::object object;
    if (document.get_object().get(object)) return std::nullopt;
    Bubble bubble;
    for (auto field : object) {
      std::string_view name;
      od::value value;
      Member member;
      if (field.unescaped_key().get(name) || field.value().get(value) ||
          read_member(value).get(member)) {
        return std::nullopt;
      }
      if (name == "text") {
        const auto length = text_length(member);
        if (!length) return std::nullopt;
        bubble.text_length = *length;
      } else if (name == "type") {
        const auto* number = std::get_if<double>(&member.scalar);
        bubble.from_assistant = number && *number == 2;
      } else if (name == "createdAt") {
        bubble.created_at = member;
      } else if (name == "timestamp") {
        bubble.timestamp = member;
      }
    }
    // Anything after the closing brace makes the document invalid.
    if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    return bubble;
  }

 private:
  static std::optional<int64_t> text_length(const Member& text) {
    if (!text.truthy) return 0;
    if (const auto* string = std::get_if<std::string_view>(&text.scalar)) {
      return code_points(*string);
    }
    return serialised_length(text.raw);
  }

  od::parser _parser;
  std::string _padded;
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
  // An empty authority ("file://") keeps a path that starts with "//" from
  // being read as a host name.
  std::string uri = "file://" + uri_path(fs::absolute(db)) + "?mode=ro";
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
  const std::optional<Bubble> bubble = parser.parse(value);
  if (!bubble) return std::nullopt;
  const std::optional<std::string> occurred_at =
      iso(timestamp_of(bubble->created_at.truthy ? bubble->created_at : bubble->timestamp), _clock);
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
      .occurred_at = *occurred_at,
  };
}

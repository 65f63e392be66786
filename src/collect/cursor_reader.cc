// The Cursor half of the Collector: Cursor's requests in its state database,
// with the token counts Cursor wrote for them, or estimated from the length
// of their texts where it wrote none.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "collect/collector.h"
#include "collect/json_text.h"
#include "collect/price_list.h"
#include "collect/pricing.h"
#include "collect/timestamp.h"

namespace fs = std::filesystem;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

constexpr const char* FIRST_SIGHT_QUERY = "SELECT MAX(rowid) FROM cursorDiskKV";
// Keys only: the values are read with their conversations.
constexpr const char* NEW_BUBBLES_QUERY =
    "SELECT rowid, key FROM cursorDiskKV WHERE rowid > ? AND key LIKE 'bubbleId:%' ORDER BY rowid";
// The bubbles of one conversation: the keys from ?1 up to ?2, read through
// the index of the key column, whatever the size of the table.
constexpr const char* CONVERSATION_QUERY =
    "SELECT rowid, key, value FROM cursorDiskKV WHERE key >= ?1 AND key < ?2";
constexpr const char* ROW_QUERY = "SELECT rowid, key, value FROM cursorDiskKV WHERE key = ?1";

constexpr std::string_view COMPOSER_KEY = "composerData:";
constexpr std::string_view REQUEST_KEY = "cursorRequest:";
// The model of an event whose conversation names none.
constexpr std::string_view UNNAMED_MODEL = "cursor";
// Larger token counts on one bubble are taken as this many.
constexpr int64_t MAX_BUBBLE_TOKENS = 1'000'000'000'000;

// ---------------------------------------------------------------------------
// Documents

// The token counts Cursor wrote on a bubble: "tokenCount" {"inputTokens",
// "outputTokens"}, zero where it wrote none.
struct TokenCount {
  int64_t input = 0;
  int64_t output = 0;

  bool recorded() const { return input > 0 || output > 0; }
};

// What the reader takes from a bubble.
struct Bubble {
  int64_t text_length = 0;  // code points
  bool from_assistant = false;
  Timestamp occurred_at;
  TokenCount counted;
  std::string usage_uuid;  // "usageUuid": the request it belongs to; empty for none
  std::string model;       // "modelInfo" {"modelName"}; empty for none
};

// What the reader takes from a conversation's "composerData:<id>" row.
struct Composer {
  std::string model;  // "modelConfig" {"modelName"}; empty for none
  // The "modelId"s of "modelConfig" {"selectedModels"} whose "parameters"
  // set "fast".
  std::vector<std::string> fast_models;
  // The "bubbleId"s of "fullConversationHeadersOnly": the conversation's
  // bubbles in the order they were written in.
  std::vector<std::string> order;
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

// The last member `name` of `value`, when `value` is an object that has one
// (the last of duplicate members wins, as in most JSON readers).
std::optional<simdjson::dom::element> member(simdjson::dom::object object, std::string_view name) {
  std::optional<simdjson::dom::element> found;
  for (const simdjson::dom::key_value_pair pair : object) {
    if (pair.key == name) found = pair.value;
  }
  return found;
}

std::optional<simdjson::dom::element> member(simdjson::dom::element value, std::string_view name) {
  simdjson::dom::object object;
  if (value.get_object().get(object)) return std::nullopt;
  return member(object, name);
}

// `value` when it is a text, else the empty text.
std::string text_of(std::optional<simdjson::dom::element> value) {
  std::string_view text;
  if (!value || value->get_string().get(text)) return {};
  return std::string(text);
}

// A token count: a number of at least 1 (its whole part); anything else
// counts as none.
int64_t count_of(std::optional<simdjson::dom::element> value) {
  double count = 0;
  if (!value || value->get_double().get(count) || !(count >= 1)) return 0;
  return count < double(MAX_BUBBLE_TOKENS) ? static_cast<int64_t>(count) : MAX_BUBBLE_TOKENS;
}

std::optional<Bubble> read_bubble(simdjson::dom::object object, std::string_view json) {
  std::optional<simdjson::dom::element> text, type, created_at, timestamp, token_count, usage_uuid,
      model_info;
  for (const simdjson::dom::key_value_pair pair : object) {
    if (pair.key == "text")
      text = pair.value;
    else if (pair.key == "type")
      type = pair.value;
    else if (pair.key == "createdAt")
      created_at = pair.value;
    else if (pair.key == "timestamp")
      timestamp = pair.value;
    else if (pair.key == "tokenCount")
      token_count = pair.value;
    else if (pair.key == "usageUuid")
      usage_uuid = pair.value;
    else if (pair.key == "modelInfo")
      model_info = pair.value;
  }
  Bubble bubble;
  if (text && truthy(*text)) {
    const auto length =
        text->is_string() ? code_points(std::string_view(*text)) : serialised_text_length(json);
    if (!length) return std::nullopt;
    bubble.text_length = *length;
  }
  bubble.from_assistant = type && type->is_number() && double(*type) == 2;
  if (created_at && truthy(*created_at)) {
    bubble.occurred_at = timestamp_of(*created_at);
  } else if (timestamp) {
    bubble.occurred_at = timestamp_of(*timestamp);
  }
  if (token_count) {
    bubble.counted = {count_of(member(*token_count, "inputTokens")),
                      count_of(member(*token_count, "outputTokens"))};
  }
  bubble.usage_uuid = text_of(usage_uuid);
  if (model_info) bubble.model = text_of(member(*model_info, "modelName"));
  return bubble;
}

// Whether a parameter's "value" sets it: true, or the text "true".
bool sets(std::optional<simdjson::dom::element> value) {
  return value && (value->is_bool() ? bool(*value) : text_of(value) == "true");
}

Composer read_composer(simdjson::dom::object object) {
  Composer composer;
  simdjson::dom::array headers;
  if (const auto found = member(object, "fullConversationHeadersOnly");
      found && !found->get_array().get(headers)) {
    for (const simdjson::dom::element header : headers) {
      composer.order.push_back(text_of(member(header, "bubbleId")));
    }
  }
  const auto config = member(object, "modelConfig");
  if (!config) return composer;
  composer.model = text_of(member(*config, "modelName"));
  simdjson::dom::array selected;
  if (const auto models = member(*config, "selectedModels");
      !models || models->get_array().get(selected)) {
    return composer;
  }
  for (const simdjson::dom::element model : selected) {
    simdjson::dom::array parameters;
    if (const auto found = member(model, "parameters");
        !found || found->get_array().get(parameters)) {
      continue;
    }
    const bool fast =
        std::any_of(parameters.begin(), parameters.end(), [](simdjson::dom::element p) {
          return text_of(member(p, "id")) == "fast" && sets(member(p, "value"));
        });
    if (fast) composer.fast_models.push_back(text_of(member(model, "modelId")));
  }
  return composer;
}

// One parser, reused for every document: it keeps its buffers between
// documents, so a poll allocates nothing per row for parsing. The whole
// document is checked (structure, UTF-8, escapes, numbers) before any member
// is read. Only one thread reads.
class DocumentParser {
 public:
  // The object `json` holds, valid until the next call; nothing for a value
  // that is not a JSON object.
  std::optional<simdjson::dom::object> parse(std::string_view json) {
    _large.reset();
    // Not JSON; an empty value from SQLite may also come without a buffer.
    if (json.empty()) return std::nullopt;
    // A rare large document gets a parser of its own, so that the one kept
    // for the whole run stays small.
    simdjson::dom::parser& parser = json.size() > KEPT_CAPACITY ? _large.emplace() : _kept;
    simdjson::dom::object object;
    if (parser.parse(json.data(), json.size()).get(object)) return std::nullopt;
    return object;
  }

 private:
  static constexpr size_t KEPT_CAPACITY = 64 * 1024;

  simdjson::dom::parser _kept;
  std::optional<simdjson::dom::parser> _large;
};

DocumentParser& document_parser() {
  thread_local DocumentParser parser;
  return parser;
}

// ---------------------------------------------------------------------------
// Conversations and requests

// A bubble as its row holds it.
struct BubbleRow {
  int64_t rowid = 0;
  std::string key;
  Bubble bubble;
  std::string occurred_at;
};

// Nothing for a value that is not a bubble, or whose time is no date.
std::optional<BubbleRow> read_row(int64_t rowid, std::string_view key, std::string_view value,
                                  const Clock& clock) {
  const std::optional<simdjson::dom::object> object = document_parser().parse(value);
  if (!object) return std::nullopt;
  std::optional<Bubble> bubble = read_bubble(*object, value);
  if (!bubble) return std::nullopt;
  std::optional<std::string> occurred_at = iso(std::move(bubble->occurred_at), clock);
  // A number too far from today to be a date makes the bubble unusable.
  if (!occurred_at) return std::nullopt;
  return BubbleRow{rowid, std::string(key), std::move(*bubble), std::move(*occurred_at)};
}

Composer composer_of(std::string_view value) {
  const std::optional<simdjson::dom::object> object = document_parser().parse(value);
  return object ? read_composer(*object) : Composer{};
}

// "bubbleId:<session>:<bubble>" names its session (its conversation, a
// "composer" in Cursor's words) in the second field.
std::optional<std::string> session_of(std::string_view key) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = key.substr(colon + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

// What the keys of every bubble of the key's conversation begin with: the key
// up to its second colon, that included; empty when it has no second colon.
std::string_view conversation_prefix(std::string_view key) {
  const size_t first = key.find(':');
  const size_t second = first == std::string_view::npos ? first : key.find(':', first + 1);
  return second == std::string_view::npos ? std::string_view() : key.substr(0, second + 1);
}

// The bubbles of one conversation that the database holds, and its composer.
struct Conversation {
  std::vector<BubbleRow> bubbles;
  Composer composer;
};

// A unit of usage: the bubbles of one request, or one bubble on its own.
struct Unit {
  std::string event_key;
  std::vector<const BubbleRow*> bubbles;  // in conversation order
  std::optional<int64_t> first_new_row;
  size_t last = 0;  // the conversation-order position of its last bubble

  void add(const BubbleRow& row, size_t position, int64_t base) {
    bubbles.push_back(&row);
    last = position;
    if (row.rowid > base) new_row(row.rowid);
  }
  void new_row(int64_t rowid) { first_new_row = std::min(first_new_row.value_or(rowid), rowid); }
};

// An event and the row that makes it new.
struct Report {
  int64_t first_new_row;
  UsageEvent event;
};

// The key of the event of a request: its conversation and its "usageUuid".
std::string request_key(std::string_view bubble_key, std::string_view usage_uuid) {
  return std::string(REQUEST_KEY) + session_of(bubble_key).value_or("") + ":" +
         std::string(usage_uuid);
}

// The bubble id that ends a bubble's key.
std::string_view bubble_id(std::string_view key) { return key.substr(key.rfind(':') + 1); }

// The bubbles in conversation order: first those the composer lists, in its
// order; then the others by time, and by row id where times are equal.
std::vector<const BubbleRow*> conversation_order(const Conversation& conversation) {
  std::unordered_map<std::string_view, size_t> listed;
  for (const std::string& id : conversation.composer.order) listed.try_emplace(id, listed.size());
  std::vector<std::pair<size_t, const BubbleRow*>> placed;
  for (const BubbleRow& row : conversation.bubbles) {
    const auto found = listed.find(bubble_id(row.key));
    placed.emplace_back(found == listed.end() ? listed.size() : found->second, &row);
  }
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second->occurred_at, a.second->rowid) <
           std::tie(b.first, b.second->occurred_at, b.second->rowid);
  });
  std::vector<const BubbleRow*> ordered;
  for (const auto& [position, row] : placed) ordered.push_back(row);
  return ordered;
}

// A user's message: from the user, in no request, without counts.
bool from_user(const Bubble& bubble) {
  return !bubble.from_assistant && bubble.usage_uuid.empty() && !bubble.counted.recorded();
}

// The units of a conversation, its bubbles in conversation order, that hold
// a row above `base`:
// - the bubbles of a request (same "usageUuid"), with the user's message
//   that starts it: the nearest message before the request's first bubble
//   with no other message between them;
// - a bubble with counts but no request, alone;
// - any other bubble, alone; a user's message only once the next user's
//   message shows that no request followed it (until then it may yet start
//   one).
std::vector<Unit> units_of(const std::vector<const BubbleRow*>& ordered, int64_t base) {
  std::vector<Unit> units;
  std::unordered_map<std::string_view, size_t> requests;  // by "usageUuid"
  std::vector<std::optional<size_t>> unit_of(ordered.size());
  for (size_t i = 0; i < ordered.size(); ++i) {
    const BubbleRow& row = *ordered[i];
    const std::string& request = row.bubble.usage_uuid;
    if (request.empty()) continue;
    const auto [found, added] = requests.try_emplace(request, units.size());
    if (added) {
      units.push_back({request_key(row.key, request), {}, {}});
    }
    unit_of[i] = found->second;
  }
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (unit_of[i] || !from_user(ordered[i]->bubble)) continue;
    size_t next = i + 1;
    while (next < ordered.size() && !from_user(ordered[next]->bubble) && !unit_of[next]) ++next;
    if (next < ordered.size() && unit_of[next]) {
      unit_of[i] = unit_of[next];
    } else if (next < ordered.size()) {
      // The next user's message came with no request between them.
      unit_of[i] = units.size();
      units.push_back({ordered[i]->key, {}, {}});
      // Reported when that message is new too: until then this one waited.
      if (ordered[next]->rowid > base) units.back().new_row(ordered[next]->rowid);
    }
  }
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (!unit_of[i] && !from_user(ordered[i]->bubble)) {
      unit_of[i] = units.size();
      units.push_back({ordered[i]->key, {}, {}});
    }
    if (unit_of[i]) units[*unit_of[i]].add(*ordered[i], i, base);
  }
  std::erase_if(units, [](const Unit& unit) { return !unit.first_new_row; });
  return units;
}

// The model Cursor recorded for a unit: that of the last bubble up to the
// unit's last one, in conversation order, that names one (the user's
// message names the model that answers it); else the composer's; else none.
std::string model_of(const Unit& unit, const std::vector<const BubbleRow*>& ordered,
                     const Composer& composer) {
  for (size_t at = unit.last + 1; at-- > 0;) {
    if (!ordered[at]->bubble.model.empty()) return ordered[at]->bubble.model;
  }
  return composer.model.empty() ? std::string(UNNAMED_MODEL) : composer.model;
}

// cursor_price_model, remembered: a poll prices hundreds of events of a few
// models, and the regular expressions are slow. Only one thread reads.
const std::string& price_model_of(const std::string& model) {
  constexpr size_t MAX_REMEMBERED = 256;
  thread_local std::unordered_map<std::string, std::string> remembered;
  if (const auto found = remembered.find(model); found != remembered.end()) return found->second;
  if (remembered.size() >= MAX_REMEMBERED) remembered.clear();
  return remembered.emplace(model, cursor_price_model(model)).first->second;
}

UsageEvent event_of(const Unit& unit, std::string model, const Composer& composer,
                    const PriceList& prices) {
  TokenCount counted;
  for (const BubbleRow* row : unit.bubbles) {
    counted.input += row->bubble.counted.input;
    counted.output += row->bubble.counted.output;
  }
  TokenUsage usage;
  usage.input = counted.input;
  usage.output = counted.output;
  if (!counted.recorded()) {
    for (const BubbleRow* row : unit.bubbles) {
      const int64_t tokens = std::max<int64_t>(1, row->bubble.text_length / 4);
      (row->bubble.from_assistant ? usage.output : usage.input) += tokens;
    }
  }
  usage.fast = std::find(composer.fast_models.begin(), composer.fast_models.end(), model) !=
               composer.fast_models.end();
  const auto earliest = std::min_element(
      unit.bubbles.begin(), unit.bubbles.end(),
      [](const BubbleRow* a, const BubbleRow* b) { return a->occurred_at < b->occurred_at; });
  const double cost = usage_cost(prices.prices_for(price_model_of(model)),
                                 utc_day((*earliest)->occurred_at), usage);
  return UsageEvent{
      .source = "cursor",
      .session_id = session_of(unit.bubbles.front()->key),
      .model = std::move(model),
      .input_tokens = usage.input,
      .output_tokens = usage.output,
      .cache_tokens = 0,
      .cost_usd = round_cost(cost),
      .estimated = counted.recorded() ? 0 : 1,
      .event_key = unit.event_key,
      .occurred_at = (*earliest)->occurred_at,
  };
}

// The events of the units of `conversation` that hold a row above `base`.
void report(const Conversation& conversation, int64_t base, const PriceList& prices,
            std::vector<Report>& reports) {
  const std::vector<const BubbleRow*> ordered = conversation_order(conversation);
  for (const Unit& unit : units_of(ordered, base)) {
    reports.push_back(
        {*unit.first_new_row,
         event_of(unit, model_of(unit, ordered, conversation.composer), conversation.composer,
                  prices)});
  }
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

// The new bubbles of one conversation.
struct NewBubbles {
  std::string prefix;   // see conversation_prefix
  std::string session;  // its composer's id
  std::vector<std::string> keys;
};

class CursorReader {
 public:
  CursorReader(const Clock& clock, const PriceList& prices, std::optional<int64_t> base)
      : _clock(clock), _prices(prices), _base(base) {}

  CursorRead read(const fs::path& path, OpenMode mode) {
    CursorRead result;
    _error.reset();
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(uri_for(path, mode).c_str(), &handle,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // Closed on every path, the failed open included.
    const Database db(handle);
    if (opened != SQLITE_OK) {
      note_error(db.get());
      return failed(std::move(result));
    }
    sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
    // Pages read for the new rows are read again with their conversations:
    // kept, up to this many KiB, instead of read twice.
    sqlite3_exec(db.get(), "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr);
    if (_base) {
      read_new_usage(db.get(), result);
    } else {
      read_table_end(db.get(), result);
    }
    return _error ? failed(std::move(result)) : std::move(result);
  }

 private:
  // First sight: only where the table ends (0 when it is empty).
  void read_table_end(sqlite3* db, CursorRead& result) {
    const Statement statement = prepare(db, FIRST_SIGHT_QUERY);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return note_error(db);
    result.reached = sqlite3_column_int64(statement.get(), 0);  // NULL reads as 0
  }

  // One transaction, so that every statement of the poll reads the same
  // state of the database.
  void read_new_usage(sqlite3* db, CursorRead& result) {
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return note_error(db);
    std::vector<NewBubbles> conversations;
    const std::optional<int64_t> reached = read_new_bubbles(db, conversations);
    std::vector<Report> reports = read_conversations(db, conversations);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    std::stable_sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) {
      return a.first_new_row < b.first_new_row;
    });
    for (Report& found : reports) result.events.push_back(std::move(found.event));
    result.reached = reached;
  }

  // The bubbles above the base, by conversation in the order of their first
  // row; returns the row id reached, nothing after an error.
  std::optional<int64_t> read_new_bubbles(sqlite3* db, std::vector<NewBubbles>& conversations) {
    const Statement statement = prepare(db, NEW_BUBBLES_QUERY);
    if (!statement || sqlite3_bind_int64(statement.get(), 1, *_base) != SQLITE_OK) {
      note_error(db);
      return std::nullopt;
    }
    // By prefix; a bubble whose key has none is a conversation of its own.
    std::unordered_map<std::string, size_t> index;
    int64_t reached = *_base;
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
      reached = std::max<int64_t>(reached, sqlite3_column_int64(statement.get(), 0));
      std::string key(column_text(statement.get(), 1));
      const std::string prefix(conversation_prefix(key));
      const auto [found, added] =
          index.try_emplace(prefix.empty() ? key : prefix, conversations.size());
      if (added) conversations.push_back({prefix, session_of(key).value_or(""), {}});
      conversations[found->second].keys.push_back(std::move(key));
    }
    if (step != SQLITE_DONE) {
      note_error(db);
      return std::nullopt;
    }
    return reached;
  }

  // The events of the conversations with new bubbles, each read whole with
  // its composer. A conversation that cannot be read is reported from its
  // new bubbles.
  std::vector<Report> read_conversations(sqlite3* db, const std::vector<NewBubbles>& conversations) {
    std::vector<Report> reports;
    if (conversations.empty()) return reports;
    const Statement bubbles = prepare(db, CONVERSATION_QUERY);
    const Statement row = prepare(db, ROW_QUERY);
    if (!bubbles || !row) {
      note_error(db);
      return reports;
    }
    for (const NewBubbles& fresh : conversations) {
      Conversation conversation;
      if (fresh.prefix.empty() ||
          !read_conversation(db, bubbles.get(), fresh.prefix, conversation.bubbles)) {
        for (const std::string& key : fresh.keys) read_bubble_row(db, row.get(), key, conversation.bubbles);
      }
      read_composer(db, row.get(), fresh.session, conversation.composer);
      report(conversation, *_base, _prices, reports);
    }
    return reports;
  }

  // The bubble stored under `key`, appended to `rows` when it is one.
  void read_bubble_row(sqlite3* db, sqlite3_stmt* statement, const std::string& key,
                       std::vector<BubbleRow>& rows) {
    if (const std::optional<std::string_view> value = value_at(db, statement, key)) {
      std::optional<BubbleRow> row = read_row(sqlite3_column_int64(statement, 0), key, *value, _clock);
      if (row) rows.push_back(std::move(*row));
    }
  }

  bool read_conversation(sqlite3* db, sqlite3_stmt* statement, const std::string& prefix,
                         std::vector<BubbleRow>& rows) {
    // Every key that begins with the prefix, which ends in ":", sorts below
    // the prefix with ";", the next character, in its place.
    std::string end = prefix;
    end.back() = ':' + 1;
    sqlite3_reset(statement);
    sqlite3_bind_text(statement, 1, prefix.data(), int(prefix.size()), SQLITE_STATIC);
    sqlite3_bind_text(statement, 2, end.data(), int(end.size()), SQLITE_STATIC);
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      const std::optional<std::string_view> value = value_text(statement, 2);
      if (!value) continue;
      std::optional<BubbleRow> row =
          read_row(sqlite3_column_int64(statement, 0), column_text(statement, 1), *value, _clock);
      if (row) rows.push_back(std::move(*row));
    }
    if (step == SQLITE_DONE) return true;
    note_error(db);
    rows.clear();
    return false;
  }

  void read_composer(sqlite3* db, sqlite3_stmt* statement, const std::string& session,
                     Composer& composer) {
    const std::string key = std::string(COMPOSER_KEY) + session;
    if (const std::optional<std::string_view> value = value_at(db, statement, key)) {
      composer = composer_of(*value);
    }
  }

  // The JSON text stored under `key` by the row query `statement`, valid
  // until its next use; nothing when there is none.
  std::optional<std::string_view> value_at(sqlite3* db, sqlite3_stmt* statement,
                                           const std::string& key) {
    sqlite3_reset(statement);
    sqlite3_bind_text(statement, 1, key.data(), int(key.size()), SQLITE_STATIC);
    const int step = sqlite3_step(statement);
    if (step == SQLITE_ROW) return value_text(statement, 2);
    if (step != SQLITE_DONE) note_error(db);
    return std::nullopt;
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

  // The JSON text of a value column, stored as text or as bytes; a NULL or
  // a number holds none.
  static std::optional<std::string_view> value_text(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
      case SQLITE_TEXT:
        return column_text(statement, column);
      case SQLITE_BLOB:
        return std::string_view(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                                static_cast<size_t>(sqlite3_column_bytes(statement, column)));
      default:
        return std::nullopt;
    }
  }

  // Keeps the first error's message.
  void note_error(sqlite3* db) {
    if (!_error) _error = sqlite3_errmsg(db);
  }

  // Keeps the events gathered so far and stages nothing. A missing table is
  // the same for every way of opening; any other error may come from the
  // write-ahead log, which the immutable open does without.
  CursorRead failed(CursorRead result) const {
    result.reached.reset();
    result.immutable_may_help = !_error->starts_with("no such table");
    return result;
  }

  const Clock& _clock;
  const PriceList& _prices;
  const std::optional<int64_t> _base;
  std::optional<std::string> _error;
};

}  // namespace

fs::path cursor_db_path(Platform platform, const fs::path& home, const fs::path& xdg_config_home) {
  if (platform == Platform::macos) return home / "Library/Application Support" / CURSOR_STATE_DB;
  // The XDG base directory rules: a path that is not absolute is ignored.
  const fs::path config = xdg_config_home.is_absolute() ? xdg_config_home : home / ".config";
  return config / CURSOR_STATE_DB;
}

std::string cursor_price_model(std::string_view cursor_model) {
  // "claude-4.5-opus..." and "claude-opus-4.5...", the family a whole word.
  static const std::regex VERSION_FIRST(
      R"(claude-(\d+)(?:\.(\d+))?-(opus|sonnet|haiku)(?![a-z0-9]))", std::regex::icase);
  static const std::regex FAMILY_FIRST(R"(claude-(opus|sonnet|haiku)-(\d+)\.(\d+)(?![a-z0-9]))",
                                       std::regex::icase);
  const std::string name(cursor_model);
  std::smatch match;
  if (std::regex_search(name, match, VERSION_FIRST)) {
    const std::string major = match[1];
    const std::string version = match[2].matched ? major + "-" + match[2].str() : major;
    // Before Claude 4 the version comes first in Claude Code's names too.
    const bool family_first = major.size() > 1 || major >= "4";
    const std::string family = match[3];
    return match.prefix().str() +
           (family_first ? "claude-" + family + "-" + version
                         : "claude-" + version + "-" + family) +
           match.suffix().str();
  }
  if (std::regex_search(name, match, FAMILY_FIRST)) {
    return match.prefix().str() + "claude-" + match[1].str() + "-" + match[2].str() + "-" +
           match[3].str() + match.suffix().str();
  }
  return name;
}

std::vector<UsageEvent> Collector::cursor_events() {
  std::error_code error;
  if (!fs::exists(_cursor_db, error)) return {};
  CursorReader reader(_clock, _price_file.prices(),
                      _staged_cursor ? _staged_cursor : _cursor_last_rowid);
  CursorRead read = reader.read(_cursor_db, OpenMode::read_only);
  if (read.immutable_may_help) read = reader.read(_cursor_db, OpenMode::immutable);
  if (read.reached) _staged_cursor = read.reached;
  return std::move(read.events);
}

std::optional<UsageEvent> Collector::_parse_cursor_bubble(std::string_view key,
                                                          std::string_view value) const {
  const std::optional<BubbleRow> row = read_row(0, key, value, _clock);
  if (!row) return std::nullopt;
  const std::string& request = row->bubble.usage_uuid;
  Unit unit{request.empty() ? row->key : request_key(key, request), {}, {}};
  unit.add(*row, 0, -1);
  return event_of(unit, model_of(unit, {&*row}, Composer{}), Composer{}, _price_file.prices());
}

#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collect/collector.h"
#include "config/config.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* SCHEMA =
    "CREATE TABLE ItemTable(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
    "CREATE TABLE cursorDiskKV(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);";

// A connection that writes to a Cursor database, as Cursor holds one.
class CursorDb {
 public:
  enum class Table { create, leave_out };

  explicit CursorDb(const fs::path& path, Table table = Table::create) {
    fs::create_directories(path.parent_path());
    if (sqlite3_open(path.c_str(), &_db) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(_db);
    exec("PRAGMA synchronous=OFF");  // no disk flush per row: the tests never crash
    exec(table == Table::create ? SCHEMA : "CREATE TABLE ItemTable(key TEXT, value BLOB);");
  }
  ~CursorDb() { sqlite3_close(_db); }
  CursorDb(const CursorDb&) = delete;
  CursorDb& operator=(const CursorDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << message;
    }
    sqlite3_free(message);
  }

  // Stores `value` as text; returns the row id it got.
  int64_t put(const std::string& key, const std::string& value) {
    return insert(key, "?", [&](sqlite3_stmt* s) {
      sqlite3_bind_text(s, 2, value.data(), int(value.size()), SQLITE_TRANSIENT);
    });
  }
  int64_t put_blob(const std::string& key, const std::string& value) {
    return insert(key, "?", [&](sqlite3_stmt* s) {
      sqlite3_bind_blob(s, 2, value.data(), int(value.size()), SQLITE_TRANSIENT);
    });
  }
  // Stores an SQL literal such as NULL or 42.
  int64_t put_literal(const std::string& key, const std::string& literal) {
    return insert(key, literal, [](sqlite3_stmt*) {});
  }

  sqlite3* handle() const { return _db; }

 private:
  template <typename Bind>
  int64_t insert(const std::string& key, const std::string& value_sql, Bind bind_value) {
    const std::string sql = "INSERT INTO cursorDiskKV(key, value) VALUES(?, " + value_sql + ")";
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    bind_value(statement);
    if (sqlite3_step(statement) != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(_db);
    sqlite3_finalize(statement);
    return sqlite3_last_insert_rowid(_db);
  }

  sqlite3* _db = nullptr;
};

// The number of cursorDiskKV rows a read-only connection through `uri`
// sees, or nullopt when the read fails.
std::optional<int64_t> rows_seen(const std::string& uri) {
  sqlite3* db = nullptr;
  std::optional<int64_t> rows;
  sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM cursorDiskKV", -1, &statement, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    rows = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

std::string bubble(const std::string& text, int type = 1) {
  return nlohmann::json{{"_v", 2}, {"type", type}, {"text", text},
                        {"createdAt", "2026-03-01T10:00:00.000Z"}}
      .dump();
}

std::vector<std::string> keys_of(const std::vector<UsageEvent>& events) {
  std::vector<std::string> keys;
  for (const UsageEvent& event : events) keys.push_back(event.event_key);
  return keys;
}

using Keys = std::vector<std::string>;

// A home directory (optionally below a folder of the given name) with a
// Collector over it, committed at `committed` when given.
class CursorHome {
 public:
  explicit CursorHome(std::optional<int64_t> committed = std::nullopt,
                      const fs::path& home_name = "home")
      : home(dir.path() / home_name) {
    fs::create_directories(home);
    if (committed) cfg["cursor_last_rowid"] = *committed;
    collector = std::make_unique<Collector>(cfg, home, clock);
  }

  fs::path db() const { return home / CURSOR_DB; }

  // The position a commit makes permanent: the staged one, else the old.
  std::optional<int64_t> committed_after_commit() {
    collector->commit();
    return collector->cursor_last_rowid();
  }

  TempDir dir;
  fs::path home;
  FakeClock clock;
  Config cfg = Config::object();
  std::unique_ptr<Collector> collector;
};

// ---------------------------------------------------------------------------
// Reading the database

TEST(CursorReader, UnreadableDatabaseReportsNothingAndStagesNothing) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& db);
  };
  static const Case CASES[] = {
      {"missing file", [](const fs::path&) {}},
      {"missing table", [](const fs::path& db) { CursorDb{db, CursorDb::Table::leave_out}; }},
      {"not a database",
       [](const fs::path& db) {
         fs::create_directories(db.parent_path());
         std::ofstream(db) << std::string(8192, 'x');
       }},
  };
  for (const Case& c : CASES) {
    for (const std::optional<int64_t> committed : {std::optional<int64_t>(), std::optional<int64_t>(7)}) {
      CursorHome home(committed);
      c.make(home.db());
      EXPECT_TRUE(home.collector->cursor_events().empty()) << c.name;
      EXPECT_EQ(home.committed_after_commit(), committed) << c.name;
    }
  }
}

TEST(CursorReader, FirstSightRecordsTableEndAndReportsOnlyLaterBubbles) {
  for (const int existing : {0, 3}) {
    CursorHome home;
    CursorDb writer(home.db());
    for (int i = 0; i < existing; ++i) writer.put("bubbleId:s:old" + std::to_string(i), bubble("old"));

    EXPECT_TRUE(home.collector->cursor_events().empty()) << existing;
    EXPECT_EQ(home.committed_after_commit(), existing) << existing;

    writer.put("bubbleId:s:new1", bubble("first"));
    writer.put("bubbleId:s:new2", bubble("second"));
    EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:new1", "bubbleId:s:new2"}))
        << existing;
    EXPECT_TRUE(home.collector->cursor_events().empty()) << existing;
  }
}

TEST(CursorReader, PositionMovesPastOtherKeysToTheLastBubble) {
  CursorHome home(0);
  CursorDb writer(home.db());
  writer.put("bubbleId:s:a", bubble("a"));
  writer.put("composerData:s", R"({"allConversations": []})");
  writer.put("checkpointId:s:c", R"({"files": []})");
  const int64_t last_bubble = writer.put("bubbleId:s:b", bubble("b"));
  writer.exec("INSERT INTO ItemTable VALUES('bubbleId:elsewhere', '{}')");

  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:a", "bubbleId:s:b"}));
  EXPECT_EQ(home.committed_after_commit(), last_bubble);

  writer.put("messageRequestContext:s:b", R"({"x": 1})");
  writer.put("bubbleId:s:c", bubble("c"));
  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:c"}));
}

TEST(CursorReader, KeysMatchTheBubblePrefixWithoutRegardToCase) {
  CursorHome home(0);
  CursorDb writer(home.db());
  for (const char* key : {"BUBBLEID:s:1", "bubbleid:s:2", "bubble:s:3", "xbubbleId:s:4",
                          "bubbleId", "bubbleId_s:5", "BubbleId:s:6"}) {
    writer.put(key, bubble("hello"));
  }
  EXPECT_EQ(keys_of(home.collector->cursor_events()),
            (Keys{"BUBBLEID:s:1", "bubbleid:s:2", "BubbleId:s:6"}));
}

TEST(CursorReader, RowsWithoutAUsableBubbleStillMoveThePosition) {
  struct Case {
    const char* name;
    int64_t (*store)(CursorDb&, const std::string& key);
    bool reported;
  };
  static const Case CASES[] = {
      {"JSON text", [](CursorDb& db, const std::string& k) { return db.put(k, bubble("hi")); }, true},
      {"JSON bytes", [](CursorDb& db, const std::string& k) { return db.put_blob(k, bubble("hi")); },
       true},
      {"bytes not UTF-8",
       [](CursorDb& db, const std::string& k) { return db.put_blob(k, "{\"text\": \"\xff\xfe\"}"); },
       false},
      {"text not UTF-8",
       [](CursorDb& db, const std::string& k) { return db.put(k, "{\"text\": \"\xc3\x28\"}"); }, false},
      {"integer", [](CursorDb& db, const std::string& k) { return db.put_literal(k, "42"); }, false},
      {"real", [](CursorDb& db, const std::string& k) { return db.put_literal(k, "2.5"); }, false},
      {"NULL", [](CursorDb& db, const std::string& k) { return db.put_literal(k, "NULL"); }, false},
      {"empty bytes", [](CursorDb& db, const std::string& k) { return db.put_literal(k, "X''"); },
       false},
      {"JSON array", [](CursorDb& db, const std::string& k) { return db.put(k, "[{\"text\": \"hi\"}]"); },
       false},
      {"JSON text value", [](CursorDb& db, const std::string& k) { return db.put(k, "\"hi\""); },
       false},
      {"not JSON", [](CursorDb& db, const std::string& k) { return db.put(k, "{\"text\": "); }, false},
  };
  for (const Case& c : CASES) {
    CursorHome home(0);
    CursorDb writer(home.db());
    writer.put("bubbleId:s:before", bubble("before"));
    const int64_t row = c.store(writer, "bubbleId:s:row");

    Keys expected{"bubbleId:s:before"};
    if (c.reported) expected.push_back("bubbleId:s:row");
    EXPECT_EQ(keys_of(home.collector->cursor_events()), expected) << c.name;
    EXPECT_EQ(home.committed_after_commit(), row) << c.name;

    writer.put("bubbleId:s:after", bubble("after"));
    EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:after"})) << c.name;
  }
}

TEST(CursorReader, RestoredKeyIsReportedAgainWithTheSameEventKey) {
  CursorHome home(0);
  CursorDb writer(home.db());
  const int64_t first = writer.put("bubbleId:s:b", bubble("draft"));
  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:b"}));

  const int64_t second = writer.put("bubbleId:s:b", bubble("final answer"));
  ASSERT_GT(second, first);
  const std::vector<UsageEvent> again = home.collector->cursor_events();
  EXPECT_EQ(keys_of(again), (Keys{"bubbleId:s:b"}));
  EXPECT_EQ(home.committed_after_commit(), second);
}

TEST(CursorReader, HomePathWithUriCharactersIsRead) {
  // Unescaped, "?" would end the path, "#" start a fragment and "%41" read as "A".
  CursorHome home(std::nullopt, "odd%41 dir?mode=rw#frag é");
  CursorDb writer(home.db());
  writer.put("bubbleId:s:old", bubble("old"));
  EXPECT_TRUE(home.collector->cursor_events().empty());
  writer.put("bubbleId:s:new", bubble("new"));
  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:new"}));
}

TEST(CursorReader, RowsInTheWriteAheadLogAreReportedAtTheNextPoll) {
  CursorHome home(0);
  CursorDb writer(home.db());
  writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_TRUE(home.collector->cursor_events().empty());

  writer.put("bubbleId:s:1", bubble("one"));
  writer.put("bubbleId:s:2", bubble("two"));
  // The rows are only in the log: an open that ignores it sees none.
  ASSERT_EQ(rows_seen("file:" + home.db().string() + "?mode=ro&immutable=1"), 0);

  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:1", "bubbleId:s:2"}));
  // The reader took no lock that holds Cursor up.
  writer.put("bubbleId:s:3", bubble("three"));
  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:3"}));
}

TEST(CursorReader, UnusableLogFallsBackToTheImmutableRead) {
  CursorHome home(0);
  int64_t last = 0;
  {
    CursorDb writer(home.db());
    writer.exec("PRAGMA journal_mode=WAL");
    writer.put("bubbleId:s:1", bubble("one"));
    last = writer.put("bubbleId:s:2", bubble("two"));
  }
  // A directory where the log belongs defeats a normal open, even for root.
  const fs::path log = home.db().string() + "-wal";
  ASSERT_FALSE(fs::exists(log));
  fs::create_directory(log);
  ASSERT_EQ(rows_seen("file:" + home.db().string() + "?mode=ro"), std::nullopt);
  ASSERT_EQ(rows_seen("file:" + home.db().string() + "?mode=ro&immutable=1"), 2);

  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:1", "bubbleId:s:2"}));
  EXPECT_EQ(home.committed_after_commit(), last);
}

TEST(CursorReader, ErrorMidReadKeepsBubblesGatheredAndStagesNothing) {
  CursorHome home(0);
  int64_t page_size = 0;
  int64_t last_leaf = 0;
  {
    CursorDb writer(home.db());
    for (int i = 0; i < 40; ++i) {
      writer.put("bubbleId:s:" + std::to_string(100 + i), bubble(std::string(1500, 'x')));
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(writer.handle(),
                       "SELECT (SELECT page_size FROM pragma_page_size), MAX(pageno) FROM dbstat "
                       "WHERE name = 'cursorDiskKV' AND pagetype = 'leaf'",
                       -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW) << sqlite3_errmsg(writer.handle());
    page_size = sqlite3_column_int64(statement, 0);
    last_leaf = sqlite3_column_int64(statement, 1);
    sqlite3_finalize(statement);
  }
  {
    std::fstream file(home.db(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((last_leaf - 1) * page_size);
    file << std::string(page_size, '\xee');
  }

  const Keys keys = keys_of(home.collector->cursor_events());
  ASSERT_FALSE(keys.empty());
  EXPECT_LT(keys.size(), 40u);
  EXPECT_EQ(keys.front(), "bubbleId:s:100");
  EXPECT_EQ(home.committed_after_commit(), 0);
}

TEST(CursorReader, CommitStoresTheRowReachedForTheNextRun) {
  CursorHome home;
  CursorDb writer(home.db());
  writer.put("bubbleId:s:old", bubble("old"));
  home.collector->cursor_events();
  const int64_t reported = writer.put("bubbleId:s:1", bubble("one"));
  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:1"}));
  ASSERT_TRUE(home.collector->commit());

  Config saved = load_config(home.home);
  EXPECT_EQ(saved["cursor_last_rowid"], reported);
  writer.put("bubbleId:s:2", bubble("two"));
  Collector next_run(saved, home.home, home.clock);
  EXPECT_EQ(keys_of(next_run.cursor_events()), (Keys{"bubbleId:s:2"}));
}

// ---------------------------------------------------------------------------
// Bubbles

class CursorBubble : public ::testing::Test {
 protected:
  std::optional<UsageEvent> parse(const std::string& value, const std::string& key = "bubbleId:s:b") {
    return collector._parse_cursor_bubble(key, value);
  }

  TempDir home;
  FakeClock clock;
  Config cfg = Config::object();
  Collector collector{cfg, home.path(), clock};
};

TEST_F(CursorBubble, TokensAreAQuarterOfTheTextsCodePoints) {
  struct Case {
    const char* value;
    int64_t tokens;
  };
  static const Case CASES[] = {
      {R"({})", 1},
      {R"({"text": ""})", 1},
      {R"({"text": "1234567"})", 1},
      {R"({"text": "12345678"})", 2},
      {R"({"text": "éèêëàâäç"})", 2},
      {R"({"text": "\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00e4\u00e7"})", 2},
      {R"({"text": "😀😀😀😀😀😀😀"})", 1},
      {R"({"text": "\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00"})", 2},
      {R"({"text": "a\nb\tc\"d\\"})", 2},
      {R"({"text": null})", 1},
      {R"({"text": false})", 1},
      {R"({"text": 0})", 1},
      {R"({"text": {}})", 1},
      {R"({"text": []})", 1},
      // Not a text: its serialisation is measured.
      {R"({"text": 12345678})", 2},
      {R"({"text": 1e7})", 2},                    // 10000000.0
      {R"({"text": true})", 1},                   // true
      {R"({"text": [1,2,3,4,5,6,7,8]})", 6},      // [1, 2, 3, 4, 5, 6, 7, 8]
      {R"({"text":{"a":"é","b":[null]}})", 7},    // {"a": "\u00e9", "b": [null]}
      // Members nobody reads are checked but otherwise ignored.
      {R"( {"x": [1, {"y": null}, -0.5e3], "z": true, "text": "abcdefgh", "w": ""} )", 2},
      {R"({"text": "first", "text": "the last one wins"})", 4},
      {R"({"te\u0078t": "12345678"})", 2},
  };
  for (const Case& c : CASES) {
    const std::optional<UsageEvent> event = parse(c.value);
    ASSERT_TRUE(event) << c.value;
    EXPECT_EQ(event->input_tokens, c.tokens) << c.value;
    EXPECT_EQ(event->output_tokens, 0) << c.value;
  }
}

TEST_F(CursorBubble, LongTextsAreMeasuredInCodePoints) {
  struct Case {
    std::string piece;  // 1 to 4 bytes per character
    int repeat;
    int64_t tokens;
  };
  static const Case CASES[] = {
      {"a", 1001, 250}, {"é", 1001, 250}, {"中", 999, 249}, {"😀", 1003, 250},
      {"é😀a中", 333, 333}, {"xé", 500, 250},
      // Beyond the size up to which one parser is kept for every bubble.
      {"é😀a中", 20001, 20001},
  };
  for (const Case& c : CASES) {
    std::string text;
    for (int i = 0; i < c.repeat; ++i) text += c.piece;
    const std::optional<UsageEvent> event = parse(bubble(text));
    ASSERT_TRUE(event) << c.piece;
    EXPECT_EQ(event->input_tokens, c.tokens) << c.piece << " x" << c.repeat;
  }
}

TEST_F(CursorBubble, TypeTwoIsTheAssistantsReplyPricedAsOutput) {
  struct Case {
    const char* type;
    int64_t input, output;
    double cost;
  };
  static const Case CASES[] = {
      {"2", 0, 100, 0.0015},      {"2.0", 0, 100, 0.0015},   {"2e0", 0, 100, 0.0015},
      {"1", 100, 0, 0.0003},      {"20", 100, 0, 0.0003},    {"-2", 100, 0, 0.0003},
      {"\"2\"", 100, 0, 0.0003}, {"true", 100, 0, 0.0003},  {"null", 100, 0, 0.0003},
      {"[2]", 100, 0, 0.0003},
  };
  const std::string text(400, 'w');
  for (const Case& c : CASES) {
    const std::string value = R"({"type": )" + std::string(c.type) + R"(, "text": ")" + text + "\"}";
    const std::optional<UsageEvent> event = parse(value);
    ASSERT_TRUE(event) << c.type;
    EXPECT_EQ(event->input_tokens, c.input) << c.type;
    EXPECT_EQ(event->output_tokens, c.output) << c.type;
    EXPECT_EQ(event->cost_usd, c.cost) << c.type;
  }
}

TEST_F(CursorBubble, ValuesThatAreNotValidJsonObjectsYieldNothing) {
  static const char* const CASES[] = {
      "",
      "   ",
      "not json",
      R"({"text": "a")",
      R"({"text": "a"} x)",
      R"({"text": "a"}})",
      R"({"text": "a"} {})",
      R"({"text": "a", "x": tru})",
      R"({"text": "a", "x": nul})",
      R"({"x": 01, "text": "a"})",
      R"({"x": [1, 2}, "text": "a"})",
      R"({"x": {"y": 1]}, "text": "a"})",
      R"({"x": {"bad \q key": 1}, "text": "a"})",
      R"({"bad \q key": 1, "text": "a"})",
      R"({"text": "bad \x escape"})",
      R"({"text": "a",})",
      "{\"text\": \"a\", \"x\": \"\xff\"}",
      "{\"text\": \"\xc3\"}",
      R"([{"text": "a"}])",
      R"("text")",
      "2",
      "null",
      "true",
  };
  for (const char* value : CASES) {
    EXPECT_EQ(parse(value), std::nullopt) << value;
  }
}

TEST_F(CursorBubble, OccurredAtIsCreatedAtElseTimestamp) {
  struct Case {
    const char* value;
    const char* occurred_at;  // nullptr: no event
  };
  static const Case CASES[] = {
      {R"({"createdAt": "2026-01-02T03:04:05.678Z", "timestamp": 1700000000})",
       "2026-01-02T03:04:05.678Z"},
      {R"({"createdAt": 1765800000123})", "2025-12-15T12:00:00Z"},
      {R"({"createdAt": 1700000000.5})", "2023-11-14T22:13:20Z"},
      {R"({"createdAt": "", "timestamp": 1700000000})", "2023-11-14T22:13:20Z"},
      {R"({"createdAt": 0, "timestamp": "yesterday"})", "yesterday"},
      {R"({"createdAt": null, "timestamp": 1700000000000})", "2023-11-14T22:13:20Z"},
      {R"({"createdAt": {}, "timestamp": "t"})", "t"},
      {R"({"createdAt": false, "timestamp": "t"})", "t"},
      // No usable time: the time of the read.
      {R"({"createdAt": {"at": 1}, "timestamp": "t"})", "2025-12-15T12:00:00Z"},
      {R"({})", "2025-12-15T12:00:00Z"},
      {R"({"timestamp": 0})", "2025-12-15T12:00:00Z"},
      // A number too large to be a date.
      {R"({"createdAt": 1e20})", nullptr},
  };
  clock.set(1765800000.0);
  for (const Case& c : CASES) {
    const std::optional<UsageEvent> event = parse(c.value);
    if (!c.occurred_at) {
      EXPECT_EQ(event, std::nullopt) << c.value;
      continue;
    }
    ASSERT_TRUE(event) << c.value;
    EXPECT_EQ(event->occurred_at, c.occurred_at) << c.value;
  }
}

TEST_F(CursorBubble, EventNamesTheKeysSessionAndIsAnEstimate) {
  const std::optional<UsageEvent> event =
      parse(R"({"type": 2, "text": "12345678", "createdAt": "c"})", "bubbleId:sess-1:b-9");
  const UsageEvent expected{
      .source = "cursor",
      .session_id = "sess-1",
      .model = "cursor",
      .input_tokens = 0,
      .output_tokens = 2,
      .cache_tokens = 0,
      .cost_usd = 3e-05,
      .estimated = 1,
      .event_key = "bubbleId:sess-1:b-9",
      .occurred_at = "c",
  };
  EXPECT_EQ(event, expected);

  struct Case {
    const char* key;
    std::optional<std::string> session;
  };
  static const Case CASES[] = {
      {"bubbleId:a:b:c", "a"},
      {"bubbleId:only", "only"},
      {"bubbleId:", ""},
      {"bubbleId::b", ""},
      {"nocolon", std::nullopt},
  };
  for (const Case& c : CASES) {
    const std::optional<UsageEvent> keyed = parse("{}", c.key);
    ASSERT_TRUE(keyed) << c.key;
    EXPECT_EQ(keyed->session_id, c.session) << c.key;
    EXPECT_EQ(keyed->event_key, c.key) << c.key;
  }
}

}  // namespace

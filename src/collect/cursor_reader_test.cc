/*
 * Tests how Collector reads Cursor's SQLite state database and turns its rows into UsageEvents.
 * CursorDb writes rows into the file at the path the Collector computes, and CursorHome builds a
 * temporary home whose Collector may start from a committed cursor_last_rowid. Each test writes
 * rows, polls cursor_events() and checks the event keys, then calls commit() to see which row id
 * became the stored position. Later groups call _parse_cursor_bubble on single values, check where
 * the database is looked for, check how bubbles sharing a usageUuid merge into one request event,
 * and check how Cursor's model names are priced.
 */
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collect/collector.h"
#include "collect/price_list.h"
#include "collect/pricing.h"
#include "collect/timestamp.h"
#include "config/config.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Both tables replace on a duplicate key, so rewriting a key deletes its row and inserts a new one
// with a new row id; RestoredKeyIsReportedAgainWithTheSameEventKey depends on this.
constexpr const char* SCHEMA =
    "CREATE TABLE ItemTable(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
    "CREATE TABLE cursorDiskKV(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);";

// A connection that writes to a Cursor database, as Cursor holds one.
class CursorDb {
 public:
  // leave_out creates only ItemTable, giving a valid database with no cursorDiskKV table, which
  // the "missing table" case needs.
  enum class Table { create, leave_out };

  // Parent folders are created first because the Collector's database path lies several folders
  // below the home, and sqlite3_open creates only the file.
  explicit CursorDb(const fs::path& path, Table table = Table::create) {
    fs::create_directories(path.parent_path());
    // ADD_FAILURE records a failure without returning, so a test still runs on and shows later
    // mismatches.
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
    // The value SQL "?" becomes parameter 2, so the lambda binds the text there; the key is always
    // parameter 1.
    return insert(key, "?", [&](sqlite3_stmt* s) {
      sqlite3_bind_text(s, 2, value.data(), int(value.size()), SQLITE_TRANSIENT);
    });
  }
  // Same bytes as put, stored with BLOB type, so tests can check that the reader accepts both
  // storage classes.
  int64_t put_blob(const std::string& key, const std::string& value) {
    return insert(key, "?", [&](sqlite3_stmt* s) {
      sqlite3_bind_blob(s, 2, value.data(), int(value.size()), SQLITE_TRANSIENT);
    });
  }
  // Stores an SQL literal such as NULL or 42.
  int64_t put_literal(const std::string& key, const std::string& literal) {
    // The literal is pasted into the SQL unbound. This is how the tests store NULL, an integer, a
    // real or an empty blob (X''), which no text binding could produce.
    return insert(key, literal, [](sqlite3_stmt*) {});
  }

  // Exposed so a test can run its own query, such as the dbstat page lookup, on the writer's
  // connection.
  sqlite3* handle() const { return _db; }

 private:
  template <typename Bind>
  int64_t insert(const std::string& key, const std::string& value_sql, Bind bind_value) {
    // value_sql is spliced into the statement text, so only test-controlled literals or a
    // placeholder may be passed.
    const std::string sql = "INSERT INTO cursorDiskKV(key, value) VALUES(?, " + value_sql + ")";
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    bind_value(statement);
    if (sqlite3_step(statement) != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(_db);
    sqlite3_finalize(statement);
    // Read after the step, so on a failed insert it returns an earlier row's id; the recorded
    // failure flags that case.
    return sqlite3_last_insert_rowid(_db);
  }

  // Owned by this object and closed in the destructor; copying is deleted so two objects never
  // close the same handle.
  sqlite3* _db = nullptr;
};

// The number of cursorDiskKV rows a read-only connection through `uri`
// sees, or nullopt when the read fails.
std::optional<int64_t> rows_seen(const std::string& uri) {
  sqlite3* db = nullptr;
  std::optional<int64_t> rows;
  // SQLITE_OPEN_URI makes the "file:" query parameters (mode, immutable) take effect. An open
  // failure shows up as the prepare failing, which leaves `rows` empty.
  sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  sqlite3_stmt* statement = nullptr;
  // Prepare fails when cursorDiskKV cannot be read, for example when the -wal path is a directory,
  // so a nullopt return means "this kind of open cannot read the table".
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM cursorDiskKV", -1, &statement, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    rows = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// A reply of the assistant, or with `type` 1 the user's message, in the
// smallest shape the reader reads.
std::string bubble(const std::string& text, int type = 2) {
  // The JSON holds only _v, type, text and createdAt. The default type 2 marks an assistant reply;
  // the fixed createdAt keeps every event's time predictable.
  return nlohmann::json{{"_v", 2}, {"type", type}, {"text", text},
                        {"createdAt", "2026-03-01T10:00:00.000Z"}}
      .dump();
}

// Reduces events to their keys so tests compare order and membership without building whole
// UsageEvents.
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
  // `dir` is declared before `home`, so the temporary folder exists when `home` is built from it.
  // The committed position goes into cfg before the Collector is constructed because the Collector
  // takes cfg when it is built. With no position, the first poll is a first sight.
  explicit CursorHome(std::optional<int64_t> committed = std::nullopt,
                      const fs::path& home_name = "home")
      : home(dir.path() / home_name) {
    fs::create_directories(home);
    if (committed) cfg["cursor_last_rowid"] = *committed;
    collector = std::make_unique<Collector>(cfg, home, clock);
  }

  // Always the path the Collector itself will open, so writers put rows exactly where it reads.
  fs::path db() const { return collector->cursor_db(); }

  // The position a commit makes permanent: the staged one, else the old.
  std::optional<int64_t> committed_after_commit() {
    // commit() makes any staged position permanent. Reading cursor_last_rowid afterwards shows
    // either that staged row id or, when nothing was staged, the value the home started with.
    collector->commit();
    return collector->cursor_last_rowid();
  }

  // Members are destroyed in reverse order, so the Collector goes before the folder it reads is
  // removed.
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
  // Three ways the database cannot be read: no file, a valid file without cursorDiskKV, and a file
  // that is not SQLite at all.
  static const Case CASES[] = {
      {"missing file", [](const fs::path&) {}},
      {"missing table", [](const fs::path& db) { CursorDb{db, CursorDb::Table::leave_out}; }},
      {"not a database",
       [](const fs::path& db) {
         fs::create_directories(db.parent_path());
         // 8192 'x' bytes have no SQLite header, so any open or query fails.
         std::ofstream(db) << std::string(8192, 'x');
       }},
  };
  for (const Case& c : CASES) {
    // Each case runs with no position and with position 7. The commit must leave exactly the
    // starting value, so a failed read stages nothing, not even a first-sight table end.
    for (const std::optional<int64_t> committed : {std::optional<int64_t>(), std::optional<int64_t>(7)}) {
      CursorHome home(committed);
      c.make(home.db());
      EXPECT_TRUE(home.collector->cursor_events().empty()) << c.name;
      EXPECT_EQ(home.committed_after_commit(), committed) << c.name;
    }
  }
}

// With 0 or 3 old rows, the first poll reports none of them and stages the table end. In a fresh
// table the old rows get ids 1 to 3, so 3 is staged, or 0 when the table is empty.
TEST(CursorReader, FirstSightRecordsTableEndAndReportsOnlyLaterBubbles) {
  for (const int existing : {0, 3}) {
    CursorHome home;
    CursorDb writer(home.db());
    for (int i = 0; i < existing; ++i) writer.put("bubbleId:s:old" + std::to_string(i), bubble("old"));

    EXPECT_TRUE(home.collector->cursor_events().empty()) << existing;
    EXPECT_EQ(home.committed_after_commit(), existing) << existing;

    writer.put("bubbleId:s:new1", bubble("first"));
    writer.put("bubbleId:s:new2", bubble("second"));
    // Only rows added after the first poll are reported, in row order.
    EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:new1", "bubbleId:s:new2"}))
        << existing;
    // A second poll without a commit reports nothing, so cursor_events advances the position in
    // memory and commit only persists it.
    EXPECT_TRUE(home.collector->cursor_events().empty()) << existing;
  }
}

// Starts at position 0, so every existing bubble is new. Non-bubble keys are skipped but do not
// stop the reading.
TEST(CursorReader, PositionMovesPastOtherKeysToTheLastBubble) {
  CursorHome home(0);
  CursorDb writer(home.db());
  writer.put("bubbleId:s:a", bubble("a"));
  writer.put("composerData:s", R"({"allConversations": []})");
  writer.put("checkpointId:s:c", R"({"files": []})");
  // The rows get ids 1 to 4 in order, so the last bubble has id 4; this is the position the commit
  // must store.
  const int64_t last_bubble = writer.put("bubbleId:s:b", bubble("b"));
  // Goes into ItemTable, which the reader does not scan for bubbles, so this key is never
  // reported.
  writer.exec("INSERT INTO ItemTable VALUES('bubbleId:elsewhere', '{}')");

  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:a", "bubbleId:s:b"}));
  EXPECT_EQ(home.committed_after_commit(), last_bubble);

  // A non-bubble row between the commit and the next bubble does not hide that bubble.
  writer.put("messageRequestContext:s:b", R"({"x": 1})");
  writer.put("bubbleId:s:c", bubble("c"));
  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:c"}));
}

TEST(CursorReader, KeysMatchTheBubblePrefixWithoutRegardToCase) {
  CursorHome home(0);
  CursorDb writer(home.db());
  // Only keys starting with "bubbleId:" (colon included) in any letter case match. A missing
  // colon, an underscore, a shorter prefix or a leading character each fail.
  for (const char* key : {"BUBBLEID:s:1", "bubbleid:s:2", "bubble:s:3", "xbubbleId:s:4",
                          "bubbleId", "bubbleId_s:5", "BubbleId:s:6"}) {
    writer.put(key, bubble("hello"));
  }
  EXPECT_EQ(keys_of(home.collector->cursor_events()),
            (Keys{"BUBBLEID:s:1", "bubbleid:s:2", "BubbleId:s:6"}));
}

// Each case stores one row after a plain bubble. Only JSON objects, as text or as a blob, are
// reported, but the position always reaches that row's id, so an unusable row is never read again.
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

    // The earlier bubble is always reported; the case's row is added only when it yields an event.
    Keys expected{"bubbleId:s:before"};
    if (c.reported) expected.push_back("bubbleId:s:row");
    EXPECT_EQ(keys_of(home.collector->cursor_events()), expected) << c.name;
    EXPECT_EQ(home.committed_after_commit(), row) << c.name;

    // Proves the position passed the case's row: the next poll reports only the row written after
    // it.
    writer.put("bubbleId:s:after", bubble("after"));
    EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:after"})) << c.name;
  }
}

TEST(CursorReader, RestoredKeyIsReportedAgainWithTheSameEventKey) {
  CursorHome home(0);
  CursorDb writer(home.db());
  const int64_t first = writer.put("bubbleId:s:b", bubble("draft"));
  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:b"}));

  // Rewriting the key replaces the row, and the test asserts that the replacement got a larger id,
  // which the reader sees as a new row.
  const int64_t second = writer.put("bubbleId:s:b", bubble("final answer"));
  ASSERT_GT(second, first);
  const std::vector<UsageEvent> again = home.collector->cursor_events();
  // The event key comes from the bubble key rather than the row id, so a consumer can treat the
  // second report as an update to the first.
  EXPECT_EQ(keys_of(again), (Keys{"bubbleId:s:b"}));
  EXPECT_EQ(home.committed_after_commit(), second);
}

TEST(CursorReader, HomePathWithUriCharactersIsRead) {
  // Unescaped, "?" would end the path, "#" start a fragment and "%41" read as "A".
  CursorHome home(std::nullopt, "odd%41 dir?mode=rw#frag é");
  CursorDb writer(home.db());
  writer.put("bubbleId:s:old", bubble("old"));
  // No position is given, so this first poll is a first sight and the old row stays unreported.
  EXPECT_TRUE(home.collector->cursor_events().empty());
  writer.put("bubbleId:s:new", bubble("new"));
  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:new"}));
}

TEST(CursorReader, RowsInTheWriteAheadLogAreReportedAtTheNextPoll) {
  CursorHome home(0);
  CursorDb writer(home.db());
  // Turning off automatic checkpoints keeps every later insert in the -wal file instead of copying
  // it into the main file.
  writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  // The truncating checkpoint copies the table definitions into the main file and empties the log,
  // so later rows exist only in the log.
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_TRUE(home.collector->cursor_events().empty());

  writer.put("bubbleId:s:1", bubble("one"));
  writer.put("bubbleId:s:2", bubble("two"));
  // The rows are only in the log: an open that ignores it sees none.
  ASSERT_EQ(rows_seen("file:" + home.db().string() + "?mode=ro&immutable=1"), 0);

  // The writer's connection stays open across polls, as Cursor's would.
  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:1", "bubbleId:s:2"}));
  // The reader took no lock that holds Cursor up.
  writer.put("bubbleId:s:3", bubble("three"));
  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:3"}));
}

// Closing the last connection to a WAL database checkpoints it and deletes the -wal file, which
// the ASSERT_FALSE checks before a directory takes its place.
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
  // A normal read-only open now fails, while the immutable open still sees both rows. The
  // collector must fall back to the immutable read, report both rows and stage the last id.
  ASSERT_EQ(rows_seen("file:" + home.db().string() + "?mode=ro"), std::nullopt);
  ASSERT_EQ(rows_seen("file:" + home.db().string() + "?mode=ro&immutable=1"), 2);

  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:1", "bubbleId:s:2"}));
  EXPECT_EQ(home.committed_after_commit(), last);
}

// 40 bubbles of about 1500 characters each fill several leaf pages. Overwriting the table's last
// leaf page makes the scan fail partway after earlier rows were read.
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
    // dbstat lists the table's pages. Page numbers start at 1, so the last leaf begins at byte
    // (pageno - 1) * page_size; for example, page 5 of 4096-byte pages starts at byte 16384.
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
    // 0xee bytes are no valid b-tree page, so reading that page fails.
    file << std::string(page_size, '\xee');
  }

  const Keys keys = keys_of(home.collector->cursor_events());
  // Bubbles read before the bad page are still returned, starting with the first row. Since a row
  // on that page is missing, fewer than 40 come back.
  ASSERT_FALSE(keys.empty());
  EXPECT_LT(keys.size(), 40u);
  EXPECT_EQ(keys.front(), "bubbleId:s:100");
  // The commit leaves 0, so a read that ended in an error moves the stored position nowhere and
  // the next run reads everything again.
  EXPECT_EQ(home.committed_after_commit(), 0);
}

TEST(CursorReader, CommitStoresTheRowReachedForTheNextRun) {
  CursorHome home;
  CursorDb writer(home.db());
  writer.put("bubbleId:s:old", bubble("old"));
  // This first poll is a first sight: it stages the id of the old row and reports nothing.
  home.collector->cursor_events();
  const int64_t reported = writer.put("bubbleId:s:1", bubble("one"));
  EXPECT_EQ(keys_of(home.collector->cursor_events()), (Keys{"bubbleId:s:1"}));
  // commit() returns true here, and its effect is checked by reading the config file back from the
  // home.
  ASSERT_TRUE(home.collector->commit());

  Config saved = load_config(home.home);
  EXPECT_EQ(saved["cursor_last_rowid"], reported);
  writer.put("bubbleId:s:2", bubble("two"));
  // A new Collector built from the saved config resumes after the committed row, as a later run of
  // the program would.
  Collector next_run(saved, home.home, home.clock);
  EXPECT_EQ(keys_of(next_run.cursor_events()), (Keys{"bubbleId:s:2"}));
}

// ---------------------------------------------------------------------------
// Bubbles

class CursorBubble : public ::testing::Test {
 protected:
  // Calls _parse_cursor_bubble directly, so these tests cover one value's parsing with no
  // database. The default key gives the session "s".
  std::optional<UsageEvent> parse(const std::string& value, const std::string& key = "bubbleId:s:b") {
    return collector._parse_cursor_bubble(key, value);
  }

  TempDir home;
  FakeClock clock;
  Config cfg = Config::object();
  // Declared after home, clock and cfg, which it is built from, so those exist first.
  Collector collector{cfg, home.path(), clock};
};

// The token count is the text's code points divided by four, rounded down, with a minimum of 1. So
// 7 characters give 1 and 8 give 2. Escapes are decoded first, and a surrogate pair counts as one
// code point.
TEST_F(CursorBubble, TokensAreAQuarterOfTheTextsCodePoints) {
  struct Case {
    const char* value;
    int64_t tokens;
  };
  // A missing text, an empty one and null, false, 0, {} and [] all give 1.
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

// Long texts are counted by code points, not bytes. For example, 999 three-byte characters give
// 999 / 4 = 249, and the four-code-point piece repeated 333 times gives 1332 / 4 = 333.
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
    // Type 1 gives input tokens, so every count here is checked as input_tokens.
    const std::optional<UsageEvent> event = parse(bubble(text, 1));
    ASSERT_TRUE(event) << c.piece;
    EXPECT_EQ(event->input_tokens, c.tokens) << c.piece << " x" << c.repeat;
  }
}

// Only a JSON number equal to 2 (2, 2.0 or 2e0) makes the 400-character text 100 output tokens.
// Any other number, a string, true, null or an array makes it 100 input tokens. The costs differ
// because output and input are priced apart.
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

// The whole value must be exactly one JSON object with nothing after it. Every member is
// validated, even unread ones: leading zeros, bad escapes, unbalanced brackets, trailing commas
// and invalid UTF-8 each reject the value.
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

// A non-empty createdAt string is used as it is, and a numeric one is converted to a time. The
// cases give the same time for 1700000000 and 1700000000000, so both seconds and milliseconds are
// accepted. When createdAt is empty, 0, null, false or {}, timestamp is used in its place, a
// string as it is. With no usable value the event takes the fake clock's time, and a number too
// large for a date drops the event.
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
  // The fake clock is set before the loop, so every fallback case expects this same read time.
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
  // Type 2 with 8 characters gives 2 output tokens. Cursor gives no counts, so the event is marked
  // estimated and its model is "cursor".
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
  // The session is the text between the first and second colons of the key, and an empty text
  // there is kept as an empty session. With no colon there is no session, and the event key is
  // always the whole key.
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

// ---------------------------------------------------------------------------
// Where the database is

TEST(CursorDbPath, FollowsThePlatformAndXdgConfigHome) {
  struct Case {
    Platform platform;
    const char* xdg_config_home;
    const char* db;
  };
  // macOS ignores XDG_CONFIG_HOME. Elsewhere an absolute value replaces "~/.config", and a
  // trailing slash disappears after lexically_normal.
  static const Case CASES[] = {
      {Platform::macos, "", "/h/Library/Application Support/Cursor/User/globalStorage/state.vscdb"},
      {Platform::macos, "/x/cfg",
       "/h/Library/Application Support/Cursor/User/globalStorage/state.vscdb"},
      {Platform::xdg, "", "/h/.config/Cursor/User/globalStorage/state.vscdb"},
      {Platform::xdg, "/x/cfg", "/x/cfg/Cursor/User/globalStorage/state.vscdb"},
      {Platform::xdg, "/x/cfg/", "/x/cfg/Cursor/User/globalStorage/state.vscdb"},
      // Not absolute: ignored, as the XDG rules ask.
      {Platform::xdg, "x/cfg", "/h/.config/Cursor/User/globalStorage/state.vscdb"},
  };
  for (const Case& c : CASES) {
    EXPECT_EQ(cursor_db_path(c.platform, "/h", c.xdg_config_home).lexically_normal(),
              fs::path(c.db))
        << c.xdg_config_home;
  }
}

TEST(CursorDbPath, CollectorReadsTheDatabaseWhereThisPlatformKeepsIt) {
  for (const bool with_xdg : {false, true}) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path xdg = with_xdg ? dir.path() / "xdg" : fs::path();
    // BUILD_PLATFORM picks the expected path for the platform being built, so only one of the
    // macOS and XDG branches runs on a given machine.
    fs::path expected = BUILD_PLATFORM == Platform::macos ? home / "Library/Application Support"
                        : with_xdg                        ? xdg
                                                          : home / ".config";
    expected /= "Cursor/User/globalStorage/state.vscdb";
    FakeClock clock;
    Config cfg = Config::object();
    cfg["cursor_last_rowid"] = 0;
    // The fourth argument is the XDG config folder, and an empty path stands for none set. The
    // committed 0 means the first poll reports every row.
    Collector collector(cfg, home, clock, xdg);
    EXPECT_EQ(collector.cursor_db(), expected) << with_xdg;

    CursorDb writer(expected);
    writer.put("bubbleId:s:1", bubble("one"));
    EXPECT_EQ(keys_of(collector.cursor_events()), (Keys{"bubbleId:s:1"})) << with_xdg;
  }
}

// ---------------------------------------------------------------------------
// Requests, in the shapes Cursor 0.50, 2.x and 3.x write (values are examples)

using Json = nlohmann::json;

// One composer id shared by every bubble, request and composerData key, so all of them belong to
// one conversation.
constexpr const char* COMPOSER = "1f0c6b7e-0d52-4c47-9a55-6b3e0a1d2c3f";

std::string bubble_key(const std::string& id) {
  return std::string("bubbleId:") + COMPOSER + ":" + id;
}
// Event key of a request: the composer id and the replies' usageUuid, so one request has one key
// however many polls report it.
std::string request_key(const std::string& usage) {
  return std::string("cursorRequest:") + COMPOSER + ":" + usage;
}

// A chat message as Cursor writes it: 2.x and 3.x with "createdAt" and
// "_v" 3, 0.50 often without a time and with "_v" 2.
struct Message {
  std::string id;
  // 1 is the user's message, 2 the assistant's reply.
  int type = 2;
  std::string text;
  std::string created_at;  // empty: none, as on many 0.50 bubbles
  std::string usage;       // "usageUuid"
  // Written as tokenCount. Zero in both fields is what a message without counts looks like.
  int64_t input = 0, output = 0;
  std::string model;  // "modelInfo"

  Json json() const {
    // tokenCount is always written, so the reader must treat zero counts as "no counts" rather
    // than as zero usage.
    Json value = {{"_v", created_at.empty() ? 2 : 3},
                  {"type", type},
                  {"bubbleId", id},
                  {"text", text},
                  {"richText", ""},
                  {"codeBlocks", Json::array()},
                  {"tokenCount", {{"inputTokens", input}, {"outputTokens", output}}},
                  {"isAgentic", true}};
    if (!created_at.empty()) value["createdAt"] = created_at;
    if (!usage.empty()) value["usageUuid"] = usage;
    if (!model.empty()) value["modelInfo"] = {{"modelName", model}};
    // Only replies carry capabilityType, matching the shape being reproduced.
    if (type == 2) value["capabilityType"] = 15;
    return value;
  }
};

// A user's message: type 1, `chars` copies of 'u', and a modelInfo only when a model is given.
Message user(const std::string& id, int chars, const std::string& at,
             const std::string& model = "") {
  Message message;
  message.id = id;
  message.type = 1;
  message.text = std::string(chars, 'u');
  message.created_at = at;
  message.model = model;
  return message;
}
// A reply with `chars` copies of 'a'. Replies with the same `usage` form one request, and an empty
// one leaves the reply outside any request.
Message reply(const std::string& id, int chars, const std::string& at, const std::string& usage,
              int64_t input = 0, int64_t output = 0) {
  Message message;
  message.id = id;
  message.text = std::string(chars, 'a');
  message.created_at = at;
  message.usage = usage;
  message.input = input;
  message.output = output;
  return message;
}

// A "composerData" row: the conversation's order, and its model as 2.x and
// 3.x record it ("modelConfig"), or the usage 0.50 records.
Json composer(const std::vector<std::string>& order, const std::string& model = "",
              const std::string& fast_model = "") {
  Json headers = Json::array();
  // The headers list bubble ids in conversation order. The reader uses this order when messages
  // carry no times.
  for (const std::string& id : order) headers.push_back({{"bubbleId", id}, {"type", 1}});
  Json value = {{"_v", 10},
                {"composerId", COMPOSER},
                {"fullConversationHeadersOnly", headers},
                {"createdAt", 1759000000000},
                {"name", "fix the build"}};
  // Without a model the composer gets the usageData shape; with one it gets modelConfig. The
  // "fast" parameter is added only when the model equals fast_model.
  if (model.empty()) {
    value["usageData"] = {{"default", {{"costInCents", 28}, {"amount", 7}}}};
  } else {
    Json selected = {{"modelId", model}, {"parameters", Json::array()}};
    if (model == fast_model) selected["parameters"].push_back({{"id", "fast"}, {"value", "true"}});
    value["modelConfig"] = {
        {"modelName", model}, {"maxMode", false}, {"selectedModels", {selected}}};
  }
  return value;
}

struct Expected {
  std::string key;
  std::string model;
  int64_t input, output;
  int estimated;
};

// A missing model becomes the string "null" so it can be compared like any name.
std::vector<Expected> summary(const std::vector<UsageEvent>& events) {
  std::vector<Expected> out;
  for (const UsageEvent& e : events) {
    out.push_back(
        {e.event_key, e.model.value_or("null"), e.input_tokens, e.output_tokens, e.estimated});
  }
  return out;
}

// Lets EXPECT_EQ compare vectors of Expected element by element.
bool operator==(const Expected& a, const Expected& b) {
  return std::tie(a.key, a.model, a.input, a.output, a.estimated) ==
         std::tie(b.key, b.model, b.input, b.output, b.estimated);
}

// Prints an Expected in failure messages, so a mismatch shows every field.
std::ostream& operator<<(std::ostream& os, const Expected& e) {
  return os << "{" << e.key << ", " << e.model << ", " << e.input << ", " << e.output << ", "
            << e.estimated << "}";
}

// A home whose Cursor database was seen empty: every row written is new.
class CursorConversation : public ::testing::Test {
 protected:
  void write(const std::vector<Message>& messages) {
    for (const Message& m : messages) writer.put(bubble_key(m.id), m.json().dump());
  }
  void write_composer(const Json& value) {
    writer.put(std::string("composerData:") + COMPOSER, value.dump());
  }
  std::vector<Expected> poll() { return summary(home.collector->cursor_events()); }

  // Starting at position 0 means the first poll is not a first sight, so every row written is new.
  // `writer` is declared after `home` because it opens home.db().
  CursorHome home{0};
  CursorDb writer{home.db()};
};

// With counts on any of a request's replies, the event takes those counts and is not estimated,
// and the other texts add nothing. Without counts, the user's message is estimated as input and
// the replies as output. For example, 400 characters give 100 input, and replies of 400 + 800
// characters give 300 output.
TEST_F(CursorConversation, EachShapeGivesCursorsCountsOrOneEstimatePerRequest) {
  struct Case {
    const char* name;
    std::vector<Message> messages;  // written in this order
    std::optional<Json> composer;
    std::vector<Expected> events;
  };
  const char* T1 = "2025-10-02T09:15:03.120Z";
  const char* T2 = "2025-10-02T09:15:09.481Z";
  const char* T3 = "2025-10-02T09:15:40.002Z";
  const char* T4 = "2025-10-02T09:16:12.730Z";
  const char* T5 = "2025-10-02T09:20:00.000Z";
  const char* T6 = "2025-10-02T09:20:30.000Z";
  const std::vector<Case> CASES = {
      {"2.x: counts on the last reply; the user's message and the other replies add nothing",
       {user("u", 400, T1, "claude-4.5-sonnet"), reply("a1", 400, T2, "r1"),
        reply("a2", 800, T3, "r1"), reply("a3", 40, T4, "r1", 31'000, 900)},
       std::nullopt,
       {{request_key("r1"), "claude-4.5-sonnet", 31'000, 900, 0}}},
      {"2.x: rows of one conversation written out of order",
       {reply("a3", 40, T4, "r1", 31'000, 900), user("u", 400, T1, "claude-4.5-sonnet"),
        reply("a1", 400, T2, "r1")},
       std::nullopt,
       {{request_key("r1"), "claude-4.5-sonnet", 31'000, 900, 0}}},
      {"0.50: no times, the composer's order, no model named",
       {reply("a2", 40, "", "r1", 4'213, 612), user("u", 400, ""), reply("a1", 400, "", "r1")},
       composer({"u", "a1", "a2"}),
       {{request_key("r1"), "cursor", 4'213, 612, 0}}},
      {"3.x: zero counts everywhere: the request's texts, the user's message as input",
       {user("u", 400, T1, "composer-2.5"), reply("a1", 400, T2, "r1"), reply("a2", 800, T3, "r1")},
       std::nullopt,
       {{request_key("r1"), "composer-2.5", 100, 300, 1}}},
      {"two requests, each with its own counts and model",
       {user("u1", 40, T1, "claude-4.5-sonnet"), reply("a1", 400, T2, "r1", 5'000, 100),
        user("u2", 40, T5, "gpt-5"), reply("a2", 400, T6, "r2", 7'000, 200)},
       std::nullopt,
       {{request_key("r1"), "claude-4.5-sonnet", 5'000, 100, 0},
        {request_key("r2"), "gpt-5", 7'000, 200, 0}}},
      {"model from the composer when no message names one",
       {user("u", 40, T1), reply("a1", 400, T2, "r1", 9'000, 300)},
       composer({"u", "a1"}, "claude-4.5-opus-high-thinking"),
       {{request_key("r1"), "claude-4.5-opus-high-thinking", 9'000, 300, 0}}},
      {"the user's message names the model over the composer",
       {user("u", 40, T1, "auto"), reply("a1", 400, T2, "r1", 9'000, 300)},
       composer({"u", "a1"}, "claude-4.5-opus-high-thinking"),
       {{request_key("r1"), "auto", 9'000, 300, 0}}},
      {"a user's message followed by another is estimated alone; the last one waits",
       {user("u1", 400, T1, "default"), user("u2", 400, T2)},
       std::nullopt,
       {{bubble_key("u1"), "default", 100, 0, 1}}},
      {"a user's message followed only by a reply outside any request waits",
       {user("u1", 400, T1), reply("a0", 40, T2, "")},
       std::nullopt,
       {{bubble_key("a0"), "cursor", 0, 10, 1}}},
      {"a reply outside any request: its estimate",
       {reply("a1", 400, T2, "")},
       std::nullopt,
       {{bubble_key("a1"), "cursor", 0, 100, 1}}},
      {"counts on a reply outside any request: its counts",
       {reply("a1", 400, T2, "", 1'200, 300)},
       std::nullopt,
       {{bubble_key("a1"), "cursor", 1'200, 300, 0}}},
  };
  for (const Case& c : CASES) {
    // Each case gets its own home and database, since its rows must not mix with another case's
    // conversation.
    CursorHome fresh(0);
    CursorDb db(fresh.db());
    // The composer row is written before the messages, so it already exists when the messages are
    // read.
    if (c.composer) db.put(std::string("composerData:") + COMPOSER, c.composer->dump());
    for (const Message& m : c.messages) db.put(bubble_key(m.id), m.json().dump());
    EXPECT_EQ(summary(fresh.collector->cursor_events()), c.events) << c.name;
  }
}

// The events a backend keeps: for each key, the copy with the larger token
// total.
class KeptEvents {
 public:
  // try_emplace keeps the first copy of a key. A later copy replaces it only when its input plus
  // output is strictly larger, so on a tie the earlier one stays.
  void add(const std::vector<UsageEvent>& events) {
    for (const UsageEvent& e : events) {
      const auto [found, added] = _kept.try_emplace(e.event_key, e);
      if (!added && total(e) > total(found->second)) found->second = e;
    }
  }
  int64_t tokens() const {
    int64_t sum = 0;
    for (const auto& [key, e] : _kept) sum += total(e);
    return sum;
  }
  size_t size() const { return _kept.size(); }

 private:
  static int64_t total(const UsageEvent& e) { return e.input_tokens + e.output_tokens; }
  std::map<std::string, UsageEvent> _kept;
};

// Each poll reports the whole request under one key, built from all its rows so far, old ones
// included. The totals only grow, so a backend keeping the largest copy ends with the counted one.
TEST_F(CursorConversation, RequestOverSeveralPollsKeepsOneKeyAndEachCopyIsLarger) {
  const char* T = "2025-10-02T09:15:0";
  KeptEvents kept;
  // The user's message alone may yet start a request: nothing yet.
  write({user("u", 400, std::string(T) + "1Z", "claude-4.5-sonnet")});
  // A lone user's message may yet get replies, so it is held back, not estimated.
  EXPECT_TRUE(poll().empty());

  write({reply("a1", 400, std::string(T) + "2Z", "r1")});
  const std::vector<UsageEvent> first = home.collector->cursor_events();
  EXPECT_EQ(summary(first),
            (std::vector<Expected>{{request_key("r1"), "claude-4.5-sonnet", 100, 100, 1}}));
  kept.add(first);

  write({reply("a2", 800, std::string(T) + "3Z", "r1")});
  const std::vector<UsageEvent> second = home.collector->cursor_events();
  // Only a2 is new, yet the output is 300: a1 and a2 together have 1200 characters.
  EXPECT_EQ(summary(second),
            (std::vector<Expected>{{request_key("r1"), "claude-4.5-sonnet", 100, 300, 1}}));
  kept.add(second);

  // Cursor writes the counts on the last reply.
  write({reply("a3", 40, std::string(T) + "4Z", "r1", 31'000, 900)});
  const std::vector<UsageEvent> counted = home.collector->cursor_events();
  EXPECT_EQ(summary(counted),
            (std::vector<Expected>{{request_key("r1"), "claude-4.5-sonnet", 31'000, 900, 0}}));
  kept.add(counted);

  // A reply rewritten (a new row id) reports the same counted request again.
  write({reply("a1", 1200, std::string(T) + "2Z", "r1")});
  // Rewriting a1 gives it a new row id, so the request is rebuilt and reported again, still with
  // the counts from a3.
  EXPECT_EQ(poll(),
            (std::vector<Expected>{{request_key("r1"), "claude-4.5-sonnet", 31'000, 900, 0}}));

  EXPECT_EQ(kept.size(), 1u);
  // The largest copy is the counted one: 31,000 + 900.
  EXPECT_EQ(kept.tokens(), 31'900);
}

TEST_F(CursorConversation, ThreeXRequestOverSeveralPollsLosesNoText) {
  KeptEvents kept;
  write({user("u1", 400, "2026-05-01T10:00:00.000Z", "composer-2.5"),
         reply("a1", 400, "2026-05-01T10:00:05.000Z", "r1")});
  kept.add(home.collector->cursor_events());
  write({reply("a2", 800, "2026-05-01T10:00:40.000Z", "r1")});
  kept.add(home.collector->cursor_events());
  // The next message: the first one's request is over.
  write({user("u2", 40, "2026-05-01T10:03:00.000Z"),
         reply("a3", 40, "2026-05-01T10:03:04.000Z", "r2")});
  kept.add(home.collector->cursor_events());
  write({reply("a4", 400, "2026-05-01T10:03:30.000Z", "r2")});
  kept.add(home.collector->cursor_events());

  // Every text once: 100 + 100 + 200 for the first request, 10 + 10 + 100.
  EXPECT_EQ(kept.size(), 2u);
  // Each text counts once: r1 has 100 + 300 and r2 has 10 + 110, which makes 520.
  EXPECT_EQ(kept.tokens(), 520);
}

TEST_F(CursorConversation, UserMessageFollowedLaterByAnotherIsReportedThen) {
  write({user("u1", 400, "2026-05-01T10:00:00.000Z")});
  // A lone user's message is held back at first.
  EXPECT_TRUE(poll().empty());
  write({user("u2", 40, "2026-05-01T10:01:00.000Z")});
  // Once another user's message follows, the first one is estimated alone under its bubble key:
  // 400 characters give 100 input. It is reported once and not held again.
  EXPECT_EQ(poll(), (std::vector<Expected>{{bubble_key("u1"), "cursor", 100, 0, 1}}));
  EXPECT_TRUE(poll().empty());
}

TEST_F(CursorConversation, EventTimeIsTheRequestsFirstMessageAndSessionTheComposer) {
  // The request crosses midnight UTC, so taking a reply's time would put it on the wrong day.
  write({user("u", 40, "2025-10-02T23:59:58.000Z"),
         reply("a1", 40, "2025-10-03T00:00:01.000Z", "r1"),
         reply("a2", 40, "2025-10-03T00:00:09.000Z", "r1", 100, 10)});
  const std::vector<UsageEvent> events = home.collector->cursor_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].occurred_at, "2025-10-02T23:59:58.000Z");
  EXPECT_EQ(events[0].session_id, COMPOSER);
  EXPECT_EQ(events[0].source, "cursor");
  EXPECT_EQ(events[0].cache_tokens, 0);
}

TEST_F(CursorConversation, EventsComeInTheOrderOfTheirFirstNewRow) {
  // Bubbles of another composer have no request and are reported one by one under their own keys.
  writer.put("bubbleId:other:x", bubble("x"));
  write({user("u", 40, "2025-10-02T09:00:00.000Z"),
         reply("a1", 40, "2025-10-02T09:00:01.000Z", "r1")});
  writer.put("bubbleId:other:y", bubble("y"));
  write({reply("a2", 40, "2025-10-02T09:00:02.000Z", "r1", 10, 1)});
  // The request is placed at its first new row, u, which comes before y, even though its counted
  // reply a2 was written after y.
  EXPECT_EQ(keys_of(home.collector->cursor_events()),
            (Keys{"bubbleId:other:x", request_key("r1"), "bubbleId:other:y"}));
}

// ---------------------------------------------------------------------------
// Prices

// The cost of `usage` at the latest built-in prices of `model`.
double cost_today(std::string_view model, const TokenUsage& usage) {
  // Passing nullopt as the day prices at the latest built-in prices for the model.
  return usage_cost(PriceList::built_in().prices_for(model), std::nullopt, usage);
}

TEST(CursorPriceModel, CursorsClaudeNamesArePricedLikeTheSameModelInAClaudeCodeLog) {
  struct Case {
    const char* cursor;
    const char* price_model;  // as cursor_price_model gives it
    const char* claude_code;  // the same model in a Claude Code log
  };
  // The Cursor name moves the version after the family and turns dots into dashes. Suffixes such
  // as "-high-thinking" are kept, and so is the family's case, while "Claude" becomes "claude".
  // For names older than Claude 4 the version stays first and only its dots change.
  static const Case CASES[] = {
      {"claude-4.5-opus-high-thinking", "claude-opus-4-5-high-thinking",
       "claude-opus-4-5-20251101"},
      {"claude-4.5-sonnet", "claude-sonnet-4-5", "claude-sonnet-4-5-20250929"},
      {"claude-4.5-sonnet-thinking", "claude-sonnet-4-5-thinking", "claude-sonnet-4-5-20250929"},
      {"claude-4-sonnet", "claude-sonnet-4", "claude-sonnet-4-20250514"},
      {"claude-4.6-opus-high", "claude-opus-4-6-high", "claude-opus-4-6"},
      {"claude-4.5-haiku", "claude-haiku-4-5", "claude-haiku-4-5-20251001"},
      {"claude-opus-4.5", "claude-opus-4-5", "claude-opus-4-5-20251101"},
      {"Claude-4.5-Opus", "claude-Opus-4-5", "claude-opus-4-5-20251101"},
      // Before Claude 4 the version comes first in Claude Code's names too.
      {"claude-3.5-sonnet", "claude-3-5-sonnet", "claude-3-5-sonnet-20241022"},
      {"claude-3-haiku", "claude-3-haiku", "claude-3-haiku-20240307"},
  };
  TokenUsage usage;
  usage.input = 250'000;  // over the long-prompt threshold where a row has one
  usage.output = 3'000;
  for (const Case& c : CASES) {
    EXPECT_EQ(cursor_price_model(c.cursor), c.price_model) << c.cursor;
    // Costs must equal those of the dated name on the right, so the mapped name must find the same
    // price row.
    EXPECT_EQ(cost_today(cursor_price_model(c.cursor), usage), cost_today(c.claude_code, usage))
        << c.cursor;
  }
}

TEST(CursorPriceModel, OtherNamesAreUnchanged) {
  // Non-Claude names, a family followed by extra letters, a version that is not a number, and the
  // empty string all pass through unchanged.
  for (const char* name : {"default", "auto", "composer-2.5", "gpt-5", "gpt-5.1-codex", "cursor",
                           "claude-4.5-sonnetx", "claude-4.5-opusculum", "claude-x-opus", ""}) {
    EXPECT_EQ(cursor_price_model(name), name);
  }
}

TEST_F(CursorConversation, RequestIsPricedFromItsModelAndFastSetting) {
  struct Case {
    const char* model;
    const char* fast_model;   // the composer's selected model with "fast" set
    const char* claude_code;  // priced as
    bool fast;
  };
  // The request is priced by the composer's model, with the fast rate only when that model has
  // "fast" set. "default" is priced as "auto". The reported model stays the Cursor name.
  static const Case CASES[] = {
      {"claude-4.5-opus-high-thinking", "", "claude-opus-4-5", false},
      {"claude-4.6-opus-high-thinking", "claude-4.6-opus-high-thinking", "claude-opus-4-6", true},
      {"claude-4.6-opus-high-thinking", "", "claude-opus-4-6", false},
      {"claude-4.5-sonnet", "claude-4.5-sonnet", "claude-sonnet-4-5", true},  // no fast rate
      {"default", "", "auto", false},
      {"composer-2.5", "", "composer-2.5", false},
  };
  for (const Case& c : CASES) {
    CursorHome fresh(0);
    CursorDb db(fresh.db());
    db.put(std::string("composerData:") + COMPOSER,
           composer({"u", "a"}, c.model, c.fast_model).dump());
    // The user's message names no model, so the model comes from the composer's modelConfig.
    db.put(bubble_key("u"), user("u", 40, "2025-10-02T09:00:00.000Z").json().dump());
    db.put(bubble_key("a"),
           reply("a", 40, "2025-10-02T09:00:01.000Z", "r", 120'000, 2'000).json().dump());
    const std::vector<UsageEvent> events = fresh.collector->cursor_events();
    ASSERT_EQ(events.size(), 1u) << c.model;
    TokenUsage usage;
    usage.input = 120'000;
    usage.output = 2'000;
    usage.fast = c.fast;
    EXPECT_EQ(events[0].model, c.model);
    // The cost uses the prices of the request's UTC day, taken from the user's message time, and
    // is rounded by round_cost. The test computes it the same way and compares exactly.
    EXPECT_EQ(events[0].cost_usd,
              round_cost(usage_cost(PriceList::built_in().prices_for(c.claude_code),
                                    utc_day("2025-10-02T09:00:00Z"), usage)))
        << c.model;
  }
}

}  // namespace

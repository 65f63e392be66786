/*
 * Tests the Collector's committed positions and how it stands up to bad input. The first tests
 * check that commit writes the Claude offsets in the order the configuration listed them, drops
 * non-integer ones, and writes empty positions when nothing was seen. The bad_input tests set up a
 * home with a fully read log and a committed Cursor row id, add one bad thing per case, and check
 * the events the next poll finds. They also check that commit leaves both positions where they
 * were or moves them forward. The last test polls Cursor's database while another connection holds
 * it locked.
 */
#include "collect/collector.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace {

// "/bad" has a text offset and is skipped when positions are loaded, leaving two; commit writes
// from the kept order, so "/z" stays before "/a", and the unrelated "api_key" member survives.
TEST(Collector, CommitKeepsOffsetOrderAndDropsJunk) {
  TempDir home;
  Config cfg = Config::parse(
      R"({"api_key": "k", "claude_offsets": {"/z": 5, "/bad": "x", "/a": 3}, "cursor_last_rowid": 9})");
  const FakeClock clock;
  Collector collector(cfg, home.path(), clock);
  EXPECT_EQ(collector.cursor_last_rowid(), 9);
  EXPECT_EQ(collector.claude_offsets().size(), 2u);

  ASSERT_TRUE(collector.commit());
  EXPECT_EQ(read_file(config_path(home.path())),
            "{\n"
            "  \"api_key\": \"k\",\n"
            "  \"claude_offsets\": {\n"
            "    \"/z\": 5,\n"
            "    \"/a\": 3\n"
            "  },\n"
            "  \"cursor_last_rowid\": 9\n"
            "}");
}

// With nothing committed, commit still writes an empty offsets object and a null row id.
TEST(Collector, NothingEverSeenCommitsEmptyPositions) {
  TempDir home;
  Config cfg = Config::object();
  const FakeClock clock;
  Collector collector(cfg, home.path(), clock);
  ASSERT_TRUE(collector.commit());
  EXPECT_EQ(read_file(config_path(home.path())),
            "{\n  \"claude_offsets\": {},\n  \"cursor_last_rowid\": null\n}");
}

}  // namespace

namespace bad_input {

namespace fs = std::filesystem;

// One Claude Code line with usage; its byte length is the committed offset of old.jsonl, so that
// log has nothing new.
constexpr const char* USAGE_LINE =
    R"({"uuid":"u-good","sessionId":"s","timestamp":"2025-03-01T10:00:00Z",)"
    R"("message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":10,"output_tokens":2}}})"
    "\n";
// The configuration commits one less than this (6), so rows 10 and 11 of the test database are
// above it.
constexpr int64_t COMMITTED_ROWID = 7;

// `depth` opening characters, then `inner`, then as many closing ones; a depth of 0 gives `inner`
// alone.
std::string nested(char open, char close, const std::string& inner, int depth) {
  return std::string(static_cast<size_t>(depth), open) + inner + std::string(static_cast<size_t>(depth), close);
}

// Where the Collector looks for Cursor's database, below the home directory.
const fs::path CURSOR_DB_IN_HOME = cursor_db_path(BUILD_PLATFORM, "", {});

// Two assistant bubbles (type 2) of one conversation, rows 10 and 11; one has bad bytes in its
// text and the other in its key.
void make_cursor_db(const fs::path& db) {
  fs::create_directories(db.parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle,
                         "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
                         "INSERT INTO cursorDiskKV (rowid, key, value) VALUES "
                         "(10, 'bubbleId:c:b1', '{\"text\":\"bad \xff text\",\"type\":2}'), "
                         "(11, 'bubbleId:c:\xff\xfe', '{\"text\":\"good text\",\"type\":2}');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
}

// What the user's disk holds: a log read and committed before ("p/old.jsonl"),
// with the Cursor database's position, and then one bad thing.
struct Case {
  // The case's description, printed when a check fails.
  const char* input;
  // Runs after the Collector is built, so the constructor has already loaded the committed
  // positions.
  std::function<void(const TempDir& home)> make;
  size_t events;  // what the next poll finds
};

// Keeps `db` locked against every reader while it lives.
class HeldLock {
 public:
  // A connection of its own that takes an exclusive lock and holds it until the destructor closes
  // it.
  explicit HeldLock(const fs::path& db) {
    sqlite3_open(db.c_str(), &_handle);
    sqlite3_exec(_handle, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
  }
  ~HeldLock() { sqlite3_close(_handle); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  sqlite3* _handle = nullptr;
};

// None of these may crash or hang a poll, or move a committed position
// back: the old log keeps its offset, the database its row id.
TEST(Collector, BadInputIsSkippedAndCommittedPositionsHold) {
  // Relative to the home directory, below the first of CLAUDE_GLOBS.
  const fs::path projects = ".claude/projects/p";
  // Removes the committed log, then lets `by` put something else at its path.
  const auto replace_log = [projects](const TempDir& home, const std::function<void(const fs::path&)>& by) {
    const fs::path log = home.path() / projects / "old.jsonl";
    fs::remove(log);
    by(log);
  };
  const Case CASES[] = {
      {"binary garbage and NUL bytes in a log",
       [&](const TempDir& home) {
         // The length 13 is given so that the embedded NUL bytes are kept; only USAGE_LINE is
         // usable.
         home.write(projects / "new.jsonl", std::string("\x00\x01\xff garbage\x00\n", 13) + USAGE_LINE +
                                                std::string(4096, '\0') + "\n\x1b[2J\xc3\x28\n");
       },
       1},
      {"JSON nested 10,000 deep in a log",
       [&](const TempDir& home) {
         // A 10,000-deep array line, an object whose "message" is a 10,000-deep array, then the
         // usable line.
         home.write(projects / "new.jsonl", nested('[', ']', "", 10'000) + "\n" +
                                                nested('{', '}', "", 0) +
                                                R"({"message":)" + nested('[', ']', "1", 10'000) + "}\n" +
                                                USAGE_LINE);
       },
       1},
      {"invalid UTF-8 in a log",
       [&](const TempDir& home) {
         // Every text member holds malformed bytes, yet the case expects the line to give one
         // event.
         home.write(projects / "new.jsonl",
                    "{\"uuid\":\"u-\xff\",\"sessionId\":\"s\xc3\",\"timestamp\":\"2025-03-01T10:00:00Z\","
                    "\"message\":{\"model\":\"m\xed\xa0\x80\",\"usage\":{\"input_tokens\":1}}}\n");
       },
       1},
      {"invalid UTF-8 in a log's file name",
       [&](const TempDir& home) { home.write(projects / "bad-\xff\xfe.jsonl", USAGE_LINE); }, 0},
      {"a log replaced by a directory",
       [&](const TempDir& home) { replace_log(home, [](const fs::path& log) { fs::create_directory(log); }); },
       0},
      {"a log replaced by a FIFO",
       [&](const TempDir& home) {
         // A FIFO at the log's path must not block the poll.
         replace_log(home, [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); });
       },
       0},
      {"a corrupt state.vscdb",
       [](const TempDir& home) { home.write(CURSOR_DB_IN_HOME, "SQLite format 3\0 and then nothing of use"); }, 0},
      {"a zero-length state.vscdb", [](const TempDir& home) { home.write(CURSOR_DB_IN_HOME, ""); }, 0},
      {"invalid UTF-8 in a bubble",
       [](const TempDir& home) { make_cursor_db(home.path() / CURSOR_DB_IN_HOME); }, 1},
  };
  // Each case gets a fresh home, configuration and Collector.
  for (const Case& bad : CASES) {
    TempDir home;
    const fs::path old_log = home.write(projects / "old.jsonl", USAGE_LINE);
    Config cfg = {{"claude_offsets", {{old_log.string(), int64_t{std::string_view(USAGE_LINE).size()}}}},
                  {"cursor_last_rowid", COMMITTED_ROWID - 1}};
    const FakeClock clock;
    Collector collector(cfg, home.path(), clock);
    bad.make(home);
    // Both sources are polled, and their counts are summed against the case's expectation.
    size_t events = collector.claude_events().size();
    events += collector.cursor_events().size();
    EXPECT_EQ(events, bad.events) << bad.input;
    collector.commit();
    // The old log's offset must still equal its full length after commit.
    EXPECT_EQ(collector.claude_offsets().at(old_log.string()), std::string_view(USAGE_LINE).size())
        << bad.input;
    // A missing row id reads as 0 and fails the check.
    EXPECT_GE(collector.cursor_last_rowid().value_or(0), COMMITTED_ROWID - 1) << bad.input;
  }
}

// A database another program holds locked costs a poll at most the busy
// time-out; its messages are reported once, whether read then or later.
TEST(Collector, LockedCursorDatabaseIsReadOnce) {
  TempDir home;
  const fs::path db = home.path() / CURSOR_DB_IN_HOME;
  make_cursor_db(db);
  // Row id 0 is committed, so both rows of the database are new.
  Config cfg = {{"cursor_last_rowid", 0}};
  const FakeClock clock;
  Collector collector(cfg, home.path(), clock);
  size_t events = 0;
  {
    // While the lock is held, the read-only open cannot read; the poll may still get the rows
    // through the immutable open.
    const HeldLock lock(db);
    events += collector.cursor_events().size();
    collector.commit();
  }
  events += collector.cursor_events().size();
  collector.commit();
  // The bubble with bad text gives nothing, so one event in all across both polls.
  EXPECT_EQ(events, 1u);
  // The row id reached is the table's last one.
  EXPECT_EQ(collector.cursor_last_rowid(), 11);
}

}  // namespace bad_input

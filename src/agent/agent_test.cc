/*
 * Runs run_agent end to end against a local BackendServer and a temporary home folder. Each run
 * feeds its options and input through string streams and splits what was printed into lines. The
 * tests check the lines and exit status of --once, the message about an ignored price file,
 * reading a SQLite store under the given XDG folder, --today using only saved totals, saving a
 * key, and refused options.
 */
#include "agent/agent.h"

#include <sqlite3.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/collector.h"
#include "config/config.h"
#include "testing/backend_server.h"
#include "testing/temp_dir.h"

namespace {

// One run's exit status, its standard output split into lines, and its whole error text.
struct AgentRun {
  int status;
  std::vector<std::string> lines;
  std::string err;
};

// `args` leaves out the program name, as main does; the Codex folder is left at its default.
AgentRun run(const TempDir& home, std::vector<const char*> args, const std::string& input = "",
             const std::filesystem::path& xdg_config_home = {}) {
  std::istringstream in(input);
  std::ostringstream out, err;
  AgentRun result{run_agent(static_cast<int>(args.size()), args.data(), home.path(), in, out, err,
                            xdg_config_home),
                  {},
                  err.str()};
  // getline drops each newline, and no empty line follows the last one.
  std::istringstream printed(out.str());
  for (std::string line; std::getline(printed, line);) result.lines.push_back(line);
  return result;
}

// One usage record with 1000 input and 100 output tokens, giving --once exactly one event to
// upload.
const char* const LINE =
    R"({"uuid": "u1", "sessionId": "s", "message": {"model": "claude-sonnet", )"
    R"("usage": {"input_tokens": 1000, "output_tokens": 100}}})"
    "\n";

// Expects the notification first, then the title, today and all-time texts from the test server's
// totals, and finally the status line.
TEST(Agent, OnceUploadsAndPrintsEachChange) {
  TempDir home;
  BackendServer server;
  ASSERT_TRUE(save_config(Config{{"backend", server.base_url()}, {"api_key", "k"}}, home.path()));
  home.write(".claude/projects/p/s.jsonl", LINE);

  const AgentRun result = run(home, {"--once"});
  EXPECT_EQ(result.status, 0);
  // A lower bound first, so the indexing below cannot run past the end.
  ASSERT_GE(result.lines.size(), 5u);
  EXPECT_EQ(result.lines[0],
            "quellmark: AI active: This batch cost ~$0.00. Click to open your dashboard.");
  EXPECT_EQ(result.lines[1], "quel $1.25");
  EXPECT_EQ(result.lines[2], "Today: $1.25");
  EXPECT_EQ(result.lines[3], "All-time: $42.50");
  EXPECT_EQ(result.lines.back().rfind("Status: synced ", 0), 0u) << result.lines.back();
  // Exactly five lines shows that the status printed by set_menu_text is not printed again by
  // print_last.
  EXPECT_EQ(result.lines.size(), 5u) << "the status is printed once";
  ASSERT_EQ(server.ingested_events().size(), 1u);
}

TEST(Agent, OncePrintsWhyThePriceFileIsIgnored) {
  TempDir home;
  BackendServer server;
  ASSERT_TRUE(save_config(Config{{"backend", server.base_url()}, {"api_key", "k"}}, home.path()));
  // Three columns where 8 or 14 are wanted, so the whole file is ignored. The upload still
  // succeeds, and the status names the reason.
  home.write(".quellmark/prices.txt", "claude-sonnet 3 15\n");
  home.write(".claude/projects/p/s.jsonl", LINE);

  const AgentRun result = run(home, {"--once"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.lines.back().find(
                " (~/.quellmark/prices.txt ignored: line 1: expected 8 or 14 columns, found 3)"),
            std::string::npos)
      << result.lines.back();
  ASSERT_EQ(server.ingested_events().size(), 1u);
  // 0.0045 equals 1000 tokens at $3 plus 100 tokens at $15 per million tokens.
  EXPECT_EQ(server.ingested_events()[0]["cost_usd"], 0.0045);
}

TEST(Agent, OnceUploadsCursorUsageFromWhereXdgConfigHomeSays) {
  // Skipped on other platforms.
  if (BUILD_PLATFORM != Platform::xdg) GTEST_SKIP() << "Cursor keeps its data elsewhere here";
  TempDir home, xdg;
  BackendServer server;
  ASSERT_TRUE(save_config(
      Config{{"backend", server.base_url()}, {"api_key", "k"}, {"cursor_last_rowid", 0}},
      home.path()));
  // The store sits under the separate xdg folder, not under home, so only the xdg_config_home
  // argument can lead the reader to it.
  const std::filesystem::path db = xdg.path() / CURSOR_STATE_DB;
  std::filesystem::create_directories(db.parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // One chat row of type 2 with text, which the run is expected to upload as a single event.
  ASSERT_EQ(
      sqlite3_exec(
          handle,
          "CREATE TABLE cursorDiskKV(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);"
          "INSERT INTO cursorDiskKV VALUES('bubbleId:c:b', '{\"type\": 2, \"text\": \"hi\"}')",
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(handle);

  // The empty input and the xdg path fill the last two parameters of run.
  EXPECT_EQ(run(home, {"--once"}, "", xdg.path()).status, 0);
  const auto events = server.ingested_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["source"], "cursor");
}

// Before any sync the zero title is printed.
TEST(Agent, TodayPrintsTheStatusTextOfTheLastSync) {
  TempDir home;
  EXPECT_EQ(run(home, {"--today"}).lines, std::vector<std::string>{"quel $0.00"});

  BackendServer server;
  ASSERT_TRUE(save_config(Config{{"backend", server.base_url()}, {"api_key", "k"}}, home.path()));
  ASSERT_EQ(run(home, {"--once"}).status, 0);
  // The totals change after the sync, yet --today still shows the saved 1.25. The only totals
  // request is the one made by --once.
  server.set_totals_reply(200, R"({"ok": true, "today": {"cost_usd": 99}, "totals": {}})");
  const AgentRun today = run(home, {"--today"});
  EXPECT_EQ(today.status, 0);
  EXPECT_EQ(today.lines, std::vector<std::string>{"quel $1.25"});
  EXPECT_EQ(server.requests_to(BackendServer::TOTALS_PATH).size(), 1u)
      << "--today asked the backend";
}

// Status 500 gives a nonzero exit and leaves the offline status as the last line.
TEST(Agent, OnceFailsWhenTheUploadFails) {
  TempDir home;
  BackendServer server;
  server.set_ingest_status(500);
  ASSERT_TRUE(save_config(Config{{"backend", server.base_url()}, {"api_key", "k"}}, home.path()));
  home.write(".claude/projects/p/s.jsonl", LINE);

  const AgentRun result = run(home, {"--once"});
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(result.lines.back(), "Status: offline (will retry)");
}

// With no configuration at all, the run fails and the status asks for a key.
TEST(Agent, OnceWithoutKeyFails) {
  TempDir home;
  const AgentRun result = run(home, {"--once"});
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(result.lines.back(), "Status: set your API key \u2192");
}

// The input has leading spaces, a trailing space and CRLF. The stored key has none of them, and no
// printed line contains the key.
TEST(Agent, SetKeyStoresTheTrimmedKey) {
  TempDir home;
  const AgentRun result = run(home, {"--set-key"}, "  secret-key \r\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(load_config(home.path())["api_key"], "secret-key");
  for (const std::string& line : result.lines)
    EXPECT_EQ(line.find("secret-key"), std::string::npos);
}

// Help, an unknown option and two options all return before a QuelApp is built, so none of these
// runs creates a configuration file.
TEST(Agent, UsageErrors) {
  TempDir home;
  EXPECT_EQ(run(home, {"--help"}).status, 0);
  EXPECT_EQ(run(home, {"--bogus"}).status, 2);
  EXPECT_EQ(run(home, {"--once", "--help"}).status, 2);
  EXPECT_EQ(run(home, {"--today", "--once"}).status, 2);
  EXPECT_FALSE(std::filesystem::exists(config_path(home.path())));
}

}  // namespace

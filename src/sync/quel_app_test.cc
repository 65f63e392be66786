/*
 * Exercises QuelApp against a local BackendServer, a FakeClock and a RecordingView, with logs,
 * configuration and outbox files written into temporary homes. The fixture saves a configuration
 * that names the server and key-1, and builds the shared app lazily through app(). Tests check the
 * shown texts, the requests that reached the server, and what the outbox file and saved
 * configuration hold afterwards. Several tests build extra QuelApp instances on the same or
 * separate homes to check restarts, locking and shared state.
 */
#include "sync/quel_app.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/data_dir_lock.h"
#include "config/saved_totals.h"
#include "sync/outbox.h"
#include "testing/backend_server.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace {

// Relative to a home; the Claude collector finds logs under this tree.
const char* const LOG = ".claude/projects/demo/session.jsonl";
const std::string STARTING = "Status: starting\u2026";

// A Claude Code log line of one response priced with the sonnet family rates.
std::string usage_line(const std::string& uuid, int input, int output) {
  // The uuid becomes the event key that tests compare in the outbox file and in ingested events;
  // the session and timestamp are fixed.
  return R"({"uuid": ")" + uuid + R"(", "sessionId": "s1", "timestamp": "2026-12-15T10:00:00Z", )" +
         R"("message": {"model": "claude-sonnet", "usage": {"input_tokens": )" +
         std::to_string(input) + R"(, "output_tokens": )" + std::to_string(output) + "}}}\n";
}

class QuelAppTest : public testing::Test {
 protected:
  // Tests that need another key or backend overwrite this file with write_config before calling
  // app().
  QuelAppTest() { write_config(server.base_url(), "key-1"); }

  void write_config(const std::string& backend, const std::string& key) {
    Config cfg = Config::object();
    // An empty backend leaves the member out, so the app's default backend applies.
    if (!backend.empty()) cfg["backend"] = backend;
    cfg["api_key"] = key;
    ASSERT_TRUE(save_config(cfg, home.path()));
  }

  QuelApp& app() {
    // Built on first use, so files a test writes before its first app() call are what the
    // constructor loads.
    if (!_app) _app = std::make_unique<QuelApp>(home.path(), view, clock, "https://default.test");
    return *_app;
  }

  TempDir home;
  BackendServer server;
  FakeClock clock{1'765'800'000.0};  // 2025-12-15 12:00:00 UTC
  RecordingView view;

 private:
  std::unique_ptr<QuelApp> _app;
};

TEST_F(QuelAppTest, WithoutKeyNothingIsReadOrSent) {
  // An empty key and an absent key member must both stop the poll before any log is read.
  for (const char* key : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    TempDir other_home;
    Config cfg = {{"backend", server.base_url()}};
    if (key) cfg["api_key"] = key;
    ASSERT_TRUE(save_config(cfg, other_home.path()));
    other_home.write(LOG, usage_line("u1", 10, 10));
    RecordingView other_view;
    QuelApp other(other_home.path(), other_view, clock, "https://default.test");

    EXPECT_FALSE(other.poll());
    EXPECT_EQ(other.item_state(), "Status: set your API key \u2192");
    EXPECT_EQ(other.title(), "quel $0.00");
    EXPECT_EQ(other.item_today(), "Today: $0.00");
  }
  // Checked once after the loop: neither home produced a single request.
  EXPECT_TRUE(server.requests().empty());
}

// A null state means the upload succeeded but the totals did not refresh, so poll shows no state
// and the starting text remains.
TEST_F(QuelAppTest, StatusTable) {
  static const struct {
    int ingest_status;
    int totals_status;
    const char* totals_body;
    const char* state;
    const char* title;
  } CASES[] = {
      {200, 200, R"({"ok": true, "today": {"cost_usd": 1.25}, "totals": {"cost_usd": 42.5}})",
       "Status: synced 12:00", "quel $1.25"},
      // A failed upload is never shown as synced, but fresh totals still show.
      {500, 200, R"({"ok": 1, "today": {"cost_usd": "2.5"}, "totals": {}})",
       "Status: offline (will retry)", "quel $2.50"},
      {500, 200, R"({"ok": false, "today": {"cost_usd": 9}})", "Status: offline (will retry)",
       "quel $0.00"},
      {500, 503, "{}", "Status: offline (will retry)", "quel $0.00"},
      {200, 500, "{}", nullptr, "quel $0.00"},
      {200, 200, R"({"ok": false, "today": {"cost_usd": 9}})", nullptr, "quel $0.00"},
      {200, 200, R"([{"ok": true}])", nullptr, "quel $0.00"},
      {200, 200, R"({"today": {"cost_usd": 9}})", nullptr, "quel $0.00"},
  };
  // The second row shows that ok:1 counts as true, that a quoted cost is read, and that an empty
  // totals object gives zero.
  for (const auto& c : CASES) {
    TempDir case_home;
    BackendServer backend;
    backend.set_ingest_status(c.ingest_status);
    backend.set_totals_reply(c.totals_status, c.totals_body);
    ASSERT_TRUE(save_config(Config{{"backend", backend.base_url()}, {"api_key", "k"}},
                            case_home.path()));
    case_home.write(LOG, usage_line("u1", 1000, 100));
    RecordingView case_view;
    QuelApp case_app(case_home.path(), case_view, clock, "https://default.test");

    EXPECT_EQ(case_app.poll(), c.ingest_status == 200) << c.totals_body;
    EXPECT_EQ(case_app.item_state(), c.state ? c.state : STARTING) << c.totals_body;
    EXPECT_EQ(case_app.title(), c.title) << c.totals_body;
    // view.title is set only by show_title, which runs only on a refresh; every row showing zero
    // never refreshes, so the view keeps an empty title.
    EXPECT_EQ(case_view.title, c.title == std::string("quel $0.00") ? "" : c.title)
        << c.totals_body;
    // One event fits one chunk, and a failed chunk is not retried within the same poll, so each
    // case makes exactly one ingest request.
    EXPECT_EQ(backend.requests_to(BackendServer::INGEST_PATH).size(), 1u) << c.totals_body;
  }
}

TEST_F(QuelAppTest, SpendTextsShowTwoDecimals) {
  static const struct {
    const char* body;
    const char* today;
    const char* total;
  } CASES[] = {
      {R"({"ok": true, "today": {"cost_usd": 1.005}, "totals": {"cost_usd": 1234567.891}})",
       "Today: $1.00", "All-time: $1234567.89"},
      {R"({"ok": true, "today": {"cost_usd": "3.14159"}, "totals": {"cost_usd": null}})",
       "Today: $3.14", "All-time: $0.00"},
      {R"({"ok": true, "today": {"cost_usd": -0.5}, "totals": {"cost_usd": "abc"}})",
       "Today: $-0.50", "All-time: $0.00"},
      {R"({"ok": true, "today": [], "totals": {"cost_usd": 0.125}})", "Today: $0.00",
       "All-time: $0.12"},
  };
  for (const auto& c : CASES) {
    server.set_totals_reply(200, c.body);
    app().poll();
    EXPECT_EQ(app().item_today(), c.today) << c.body;
    EXPECT_EQ(app().item_total(), c.total) << c.body;
    EXPECT_EQ(view.today, c.today) << c.body;
    // substr(8) strips "Today: $", so the title must carry the same amount as today's text.
    EXPECT_EQ(app().title(), "quel $" + app().item_today().substr(8)) << c.body;
  }
}

TEST_F(QuelAppTest, NothingNewStillCommitsAndRefreshes) {
  home.write(LOG, usage_line("u1", 1000, 100));
  ASSERT_TRUE(app().poll());
  ASSERT_EQ(view.notifications.size(), 1u);
  // Deleting the configuration checks that the next commit writes it back from memory: adopting an
  // absent file changes nothing.
  std::filesystem::remove(config_path(home.path()));

  clock.advance(3600);
  server.set_totals_reply(200, R"({"ok": true, "today": {"cost_usd": 7}, "totals": {}})");
  // An empty outbox sends no chunk yet counts as all accepted, and an empty accepted list raises
  // no notification.
  EXPECT_TRUE(app().poll());
  EXPECT_EQ(server.requests_to(BackendServer::INGEST_PATH).size(), 1u);
  EXPECT_EQ(view.notifications.size(), 1u);
  EXPECT_EQ(app().title(), "quel $7.00");
  EXPECT_EQ(app().item_state(), "Status: synced 13:00");
  const Config saved = load_config(home.path());
  EXPECT_EQ(saved["api_key"], "key-1");
  EXPECT_GT(saved["claude_offsets"].size(), 0u);
}

TEST_F(QuelAppTest, IgnoredPriceFileIsToldInTheStatusAndStopsNothing) {
  // The negative rate makes the file ignored, so the built-in sonnet rate prices u1 at 3.0 for a
  // million input tokens.
  home.write(".quellmark/prices.txt", "claude-sonnet - -3 15 0.30 3.75 6 1\n");
  home.write(LOG, usage_line("u1", 1'000'000, 0));
  EXPECT_TRUE(app().poll());
  EXPECT_EQ(app().item_state(),
            "Status: synced 12:00 (~/.quellmark/prices.txt ignored: line 1: a rate is missing or "
            "negative)");
  EXPECT_EQ(view.state, app().item_state());

  // Mended, the file prices what is read from then on.
  const auto file = home.write(".quellmark/prices.txt", "claude-sonnet - 1 15 0.30 3.75 6 1\n");
  // The modification time is moved a second ahead so refresh_prices sees a change even if both
  // writes fall in one timestamp tick.
  std::filesystem::last_write_time(
      file, std::filesystem::last_write_time(file) + std::chrono::seconds(1));
  home.append(LOG, usage_line("u2", 1'000'000, 0));
  EXPECT_TRUE(app().poll());
  EXPECT_EQ(app().item_state(), "Status: synced 12:00");
  const auto events = server.ingested_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["cost_usd"], 3.0);
  EXPECT_EQ(events[1]["cost_usd"], 1.0);
}

TEST_F(QuelAppTest, PollUploadsEverySource) {
  home.write(LOG, usage_line("u1", 1000, 100));
  TempDir codex_home;  // CODEX_HOME, away from the home directory
  codex_home.write(
      "sessions/2026/12/15/rollout-2026-12-15T10-00-00-11111111-2222-3333-4444-555555555555.jsonl",
      R"({"timestamp":"2026-12-15T10:00:01.000Z","type":"turn_context","payload":{"model":"gpt-5"}})"
      "\n"
      R"({"timestamp":"2026-12-15T10:00:05.000Z","type":"event_msg","payload":{"type":"token_count",)"
      R"("info":{"total_token_usage":{"input_tokens":100,"output_tokens":10},)"
      R"("last_token_usage":{"input_tokens":100,"output_tokens":10}}}})"
      "\n");
  home.write(".gemini/tmp/demo/chats/session-2026-12-15T10-00-5f2c1a7e.json",
             R"({"sessionId":"g1","messages":[{"id":"m1","timestamp":"2026-12-15T10:00:00Z",)"
             R"("type":"gemini","model":"gemini-2.5-flash","tokens":{"input":10,"output":5}}]})");
  RecordingView other_view;
  // codex_home is the constructor's last argument; Codex sessions are read from there instead of
  // the home.
  QuelApp other(home.path(), other_view, clock, "https://default.test", {}, {}, codex_home.path());

  ASSERT_TRUE(other.poll());
  std::vector<std::string> sources;
  for (const auto& event : server.ingested_events()) sources.push_back(event["source"]);
  // Claude events come first, then each source in the order the Collector lists them.
  EXPECT_EQ(sources, (std::vector<std::string>{"claude_code", "codex", "gemini"}));
  const Config saved = load_config(home.path());
  // One Codex file position is stored, and the Gemini message m1 is recorded with 15, which is 10
  // input plus 5 output.
  EXPECT_EQ(saved["codex_positions"].size(), 1u);
  EXPECT_EQ(saved["gemini_sent"]["m1"], 15);
}

TEST_F(QuelAppTest, NotificationCooldown) {
  home.write(LOG, usage_line("u1", 1000, 66));  // 0.003 + 0.00099 dollars
  ASSERT_TRUE(app().poll());
  ASSERT_EQ(view.notifications.size(), 1u);
  EXPECT_EQ(view.notifications[0].title, "quellmark");
  EXPECT_EQ(view.notifications[0].subtitle, "AI active");
  EXPECT_EQ(view.notifications[0].message, "This batch cost ~$0.00. Click to open your dashboard.");

  // 599 seconds is under NOTIFY_COOLDOWN, so no notification. One more second makes the gap
  // exactly 600, which the strict less-than check lets through.
  clock.advance(599);
  home.append(LOG, usage_line("u2", 100000, 0));
  ASSERT_TRUE(app().poll());
  EXPECT_EQ(view.notifications.size(), 1u);

  clock.advance(1);
  home.append(LOG, usage_line("u3", 1000000, 0));
  ASSERT_TRUE(app().poll());
  ASSERT_EQ(view.notifications.size(), 2u);
  // A million input tokens at the sonnet rate gives the $3.00 batch cost.
  EXPECT_EQ(view.notifications[1].message, "This batch cost ~$3.00. Click to open your dashboard.");
}

std::vector<std::string> keys_of(const std::vector<nlohmann::ordered_json>& events) {
  std::vector<std::string> keys;
  for (const auto& event : events) keys.push_back(event["event_key"]);
  return keys;
}

// The event keys the outbox file holds; none when it is absent.
std::vector<std::string> outbox_keys(const TempDir& home) {
  const std::string text = read_file(outbox_path(home.path()));
  if (text.empty()) return {};
  const auto body = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (const auto& event : body["events"]) keys.push_back(event["event_key"]);
  return keys;
}

TEST_F(QuelAppTest, FailedUploadWaitsInTheOutboxAndIsSentFirstEvenAfterARestart) {
  home.write(LOG, usage_line("u1", 10, 1) + usage_line("u2", 20, 2));
  // The first ingest request gets 500; later requests succeed.
  server.set_ingest_status_of(1, 500);
  EXPECT_FALSE(app().poll());
  EXPECT_EQ(outbox_keys(home), (std::vector<std::string>{"u1", "u2"}));
  // The outbox write succeeded, so positions were committed although the upload failed.
  EXPECT_GT(load_config(home.path())["claude_offsets"].size(), 0u) << "positions moved on";

  // A restart, and the log gone meanwhile: what was read is sent from the outbox.
  std::filesystem::remove(home.path() / LOG);
  RecordingView restarted_view;
  // A fresh instance loads the waiting events from the outbox file in its constructor.
  QuelApp restarted(home.path(), restarted_view, clock, "https://default.test");
  home.write(".claude/projects/demo/other.jsonl", usage_line("u3", 30, 3));
  EXPECT_TRUE(restarted.poll());
  const auto ingests = server.requests_to(BackendServer::INGEST_PATH);
  ASSERT_EQ(ingests.size(), 2u);
  EXPECT_EQ(keys_of(server.ingested_events()),
            (std::vector<std::string>{"u1", "u2", "u1", "u2", "u3"}));
  // The file is removed once everything it held was accepted.
  EXPECT_FALSE(std::filesystem::exists(outbox_path(home.path())));
  EXPECT_EQ(restarted_view.notifications.size(), 1u);
}

TEST_F(QuelAppTest, OfflinePollsReadOnlyWhatIsNewAndKeepTheLargerCopyOfAResponse) {
  server.set_ingest_status(500);
  home.write(LOG, usage_line("u1", 10, 1));
  // Every ingest fails here. The second poll reads u1 again with 50 output tokens; that copy
  // replaces the first in place, and u2 joins it.
  EXPECT_FALSE(app().poll());
  home.append(LOG, usage_line("u1", 10, 50) + usage_line("u2", 20, 2));
  EXPECT_FALSE(app().poll());
  EXPECT_FALSE(app().poll());
  EXPECT_EQ(keys_of(server.ingested_events()),
            (std::vector<std::string>{"u1", "u1", "u2", "u1", "u2"}));
  const auto held = nlohmann::json::parse(read_file(outbox_path(home.path())))["events"];
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0]["output_tokens"], 50) << "the later, larger copy replaces the first";
  EXPECT_EQ(app().item_state(), "Status: offline (will retry)");
}

TEST_F(QuelAppTest, ChunksAcceptedBeforeAFailingOneLeaveTheOutbox) {
  std::string lines;
  for (int i = 0; i < 1200; ++i) lines += usage_line("u" + std::to_string(i), 10, 1);
  home.write(LOG, lines);
  // Assuming chunks of 500: the first chunk is accepted and the second fails. The final save
  // leaves events u500 to u1199.
  server.set_ingest_status_of(2, 500);
  EXPECT_FALSE(app().poll());
  const std::vector<std::string> held = outbox_keys(home);
  ASSERT_EQ(held.size(), 700u);
  EXPECT_EQ(held.front(), "u500");
  EXPECT_EQ(held.back(), "u1199");

  EXPECT_TRUE(app().poll());
  const auto ingests = server.requests_to(BackendServer::INGEST_PATH);
  // The second poll sends the 700 waiting events as 500 and 200.
  EXPECT_EQ(ingests.size(), 4u) << "500, 500 refused, then 500 + 200";
  EXPECT_TRUE(outbox_keys(home).empty());
}

TEST_F(QuelAppTest, AFullOutboxPausesReadingUntilTheBackendTakesSome) {
  // Default events with only a source and a key w0, w1 and so on fill the outbox to its limit.
  std::vector<UsageEvent> waiting(MAX_OUTBOX_EVENTS);
  for (size_t i = 0; i < waiting.size(); ++i) {
    waiting[i].source = "claude_code";
    waiting[i].event_key = "w" + std::to_string(i);
  }
  home.write(".quellmark/outbox.json", upload_body(waiting));
  home.write(LOG, usage_line("new", 10, 1));
  server.set_ingest_status(500);
  // The first poll reads nothing and its first chunk fails. The second poll reads nothing, its
  // first chunk is accepted and its next one fails.
  server.set_ingest_status_of(2, 200);  // the second poll's first chunk goes through
  EXPECT_FALSE(app().poll());
  EXPECT_FALSE(app().poll());
  EXPECT_TRUE(load_config(home.path()).value("claude_offsets", Config::object()).empty())
      << "the log was read while the outbox was full";

  // Now below the limit, the third poll reads "new", appends it after the waiting events, commits
  // positions, and then fails to send.
  EXPECT_FALSE(app().poll());
  EXPECT_FALSE(load_config(home.path()).value("claude_offsets", Config::object()).empty());
  const std::vector<std::string> held = outbox_keys(home);
  ASSERT_EQ(held.size(), MAX_OUTBOX_EVENTS - CHUNK_SIZE + 1);
  EXPECT_EQ(held.front(), "w" + std::to_string(CHUNK_SIZE));
  EXPECT_EQ(held.back(), "new");
}

TEST_F(QuelAppTest, APollIsSkippedWhileAnotherProgramHoldsTheDataDirectory) {
  home.write(LOG, usage_line("u1", 10, 1));
  {
    // Wait::no returns at once; this lock is held until the block ends.
    const std::optional<DataDirLock> other = DataDirLock::take(home.path(), DataDirLock::Wait::no);
    ASSERT_TRUE(other);
    EXPECT_FALSE(app().poll());
    EXPECT_EQ(app().item_state(), "Status: another quellmark is syncing");
    EXPECT_TRUE(server.requests().empty());
  }
  // Once the block has released the lock, the poll goes ahead and sends u1 once.
  EXPECT_TRUE(app().poll());
  EXPECT_EQ(keys_of(server.ingested_events()), std::vector<std::string>{"u1"});
}

TEST_F(QuelAppTest, TwoProgramsOnOneHomeSendEachUnitOnceAndKeepEachOthersState) {
  RecordingView other_view;
  QuelApp other(home.path(), other_view, clock, "https://default.test");
  home.write(LOG, usage_line("u1", 10, 1));
  EXPECT_TRUE(app().poll());
  // The other instance adopts the positions the first committed, so it reads nothing new.
  EXPECT_TRUE(other.poll()) << "finds u1 committed by the first";
  home.append(LOG, usage_line("u2", 20, 2));
  server.set_ingest_status(500);
  // u2 is read into the shared outbox file with committed positions, then its upload fails.
  EXPECT_FALSE(other.poll());  // u2 waits in the outbox
  server.set_ingest_status(200);
  // reload_if_changed picks up the other instance's file, so u2 is sent and the file removed.
  EXPECT_TRUE(app().poll()) << "sends the other's outbox";
  // The other instance sees the file gone, reloads to an empty outbox and sends nothing. The three
  // keys include the failed u2 request.
  EXPECT_TRUE(other.poll());
  EXPECT_EQ(keys_of(server.ingested_events()), (std::vector<std::string>{"u1", "u2", "u2"}));

  // A key saved by one keeps the positions the other committed.
  EXPECT_TRUE(other.save_api_key("key-2"));
  home.append(LOG, usage_line("u3", 30, 3));
  EXPECT_TRUE(app().poll());
  EXPECT_EQ(keys_of(server.ingested_events()).back(), "u3");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer key-2");
  EXPECT_EQ(server.ingested_events().size(), 4u);
}

TEST_F(QuelAppTest, KeyWithControlCharacterIsNeverSent) {
  // The CR LF fails api_key_fits_header; the staged reads are discarded and no request is made.
  write_config(server.base_url(), "key\r\nX-Injected: 1");
  home.write(LOG, usage_line("u1", 10, 1));
  EXPECT_FALSE(app().poll());
  EXPECT_EQ(app().item_state(), "Status: offline (will retry)");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(QuelAppTest, DefaultBackendIsKeptInMemoryOnly) {
  std::filesystem::remove(config_path(home.path()));
  // The default backend lives only in memory: the constructor writes no file.
  EXPECT_EQ(app().cfg()["backend"], "https://default.test");
  EXPECT_FALSE(std::filesystem::exists(config_path(home.path())));
  EXPECT_EQ(app().dashboard_url(), "https://default.test/dashboard.php");
}

TEST_F(QuelAppTest, DashboardAddress) {
  static const struct {
    const char* backend;
    const char* key;
    const char* url;
  } CASES[] = {
      {"https://b.test", "", "https://b.test/dashboard.php"},
      {"https://b.test/", "k1", "https://b.test/dashboard.php#key=k1"},
      {"https://b.test///", "a b&c", "https://b.test/dashboard.php#key=a b&c"},
  };
  for (const auto& c : CASES) {
    write_config(c.backend, c.key);
    RecordingView case_view;
    QuelApp case_app(home.path(), case_view, clock, "https://default.test");
    EXPECT_EQ(case_app.dashboard_url(), c.url) << c.backend;
  }
}

TEST_F(QuelAppTest, FetchedTotalsAreSavedForOtherPrograms) {
  server.set_totals_reply(
      200, R"({"ok": true, "today": {"cost_usd": 1.25}, "totals": {"cost_usd": 42.5}})");
  ASSERT_TRUE(app().poll());
  EXPECT_EQ(view.today_spend, 1.25);
  std::optional<SavedTotals> saved = load_totals(home.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->fetched_at, clock.now());
  EXPECT_EQ(saved->today_usd, 1.25);
  EXPECT_EQ(saved->total_usd, 42.5);

  // Totals that could not be fetched leave the last ones in place.
  clock.advance(60);
  // A failed fetch saves nothing, so the totals from 60 seconds earlier remain.
  server.set_totals_reply(500, "{}");
  ASSERT_TRUE(app().poll());
  saved = load_totals(home.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->fetched_at, clock.now() - 60);
  EXPECT_EQ(saved->today_usd, 1.25);
}

TEST(SavedStatusTitle, OnlyTodaysSavedTotalsCount) {
  FakeClock clock{1'765'800'000.0};  // 2025-12-15 12:00:00 UTC
  struct Case {
    double fetched_at;
    const char* title;
  } const cases[] = {
      {1'765'800'000.0 - 60, "quel $3.50"},
      {1'765'756'800.0, "quel $3.50"},           // the day's first second
      {1'765'756'800.0 - 1, "quel $0.00"},       // the day before
      {1'765'800'000.0 + 86'400, "quel $0.00"},  // a clock set back since
  };
  for (const Case& c : cases) {
    TempDir home;
    ASSERT_TRUE(
        save_totals({.fetched_at = c.fetched_at, .today_usd = 3.5, .total_usd = 9}, home.path()));
    EXPECT_EQ(saved_status_title(home.path(), clock), c.title) << c.fetched_at;
  }
  TempDir nothing_saved;
  // With no saved totals, the title shows zero spend.
  EXPECT_EQ(saved_status_title(nothing_saved.path(), clock), "quel $0.00");
}

TEST_F(QuelAppTest, SavedKeyIsTrimmed) {
  // trim removes spaces and every character from tab to carriage return, so the trailing CR LF
  // goes too.
  EXPECT_TRUE(app().save_api_key("  new-key \r\n"));
  EXPECT_EQ(app().item_state(), "Status: key saved");
  EXPECT_EQ(view.state, "Status: key saved");
  EXPECT_EQ(load_config(home.path())["api_key"], "new-key");
}

}  // namespace

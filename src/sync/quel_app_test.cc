#include "sync/quel_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/saved_totals.h"
#include "testing/backend_server.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace {

const char* const LOG = ".claude/projects/demo/session.jsonl";
const std::string STARTING = "Status: starting\u2026";

// A Claude Code log line of one response priced with the sonnet family rates.
std::string usage_line(const std::string& uuid, int input, int output) {
  return R"({"uuid": ")" + uuid + R"(", "sessionId": "s1", "timestamp": "2026-12-15T10:00:00Z", )" +
         R"("message": {"model": "claude-sonnet", "usage": {"input_tokens": )" +
         std::to_string(input) + R"(, "output_tokens": )" + std::to_string(output) + "}}}\n";
}

class QuelAppTest : public testing::Test {
 protected:
  QuelAppTest() { write_config(server.base_url(), "key-1"); }

  void write_config(const std::string& backend, const std::string& key) {
    Config cfg = Config::object();
    if (!backend.empty()) cfg["backend"] = backend;
    cfg["api_key"] = key;
    ASSERT_TRUE(save_config(cfg, home.path()));
  }

  QuelApp& app() {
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
  EXPECT_TRUE(server.requests().empty());
}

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
    EXPECT_EQ(case_view.title, c.title == std::string("quel $0.00") ? "" : c.title)
        << c.totals_body;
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
    EXPECT_EQ(app().title(), "quel $" + app().item_today().substr(8)) << c.body;
  }
}

TEST_F(QuelAppTest, NothingNewStillCommitsAndRefreshes) {
  home.write(LOG, usage_line("u1", 1000, 100));
  ASSERT_TRUE(app().poll());
  ASSERT_EQ(view.notifications.size(), 1u);
  std::filesystem::remove(config_path(home.path()));

  clock.advance(3600);
  server.set_totals_reply(200, R"({"ok": true, "today": {"cost_usd": 7}, "totals": {}})");
  EXPECT_TRUE(app().poll());
  EXPECT_EQ(server.requests_to(BackendServer::INGEST_PATH).size(), 1u);
  EXPECT_EQ(view.notifications.size(), 1u);
  EXPECT_EQ(app().title(), "quel $7.00");
  EXPECT_EQ(app().item_state(), "Status: synced 13:00");
  const Config saved = load_config(home.path());
  EXPECT_EQ(saved["api_key"], "key-1");
  EXPECT_GT(saved["claude_offsets"].size(), 0u);
}

TEST_F(QuelAppTest, NotificationCooldown) {
  home.write(LOG, usage_line("u1", 1000, 66));  // 0.003 + 0.00099 dollars
  ASSERT_TRUE(app().poll());
  ASSERT_EQ(view.notifications.size(), 1u);
  EXPECT_EQ(view.notifications[0].title, "quellmark");
  EXPECT_EQ(view.notifications[0].subtitle, "AI active");
  EXPECT_EQ(view.notifications[0].message, "This batch cost ~$0.00. Click to open your dashboard.");

  clock.advance(599);
  home.append(LOG, usage_line("u2", 100000, 0));
  ASSERT_TRUE(app().poll());
  EXPECT_EQ(view.notifications.size(), 1u);

  clock.advance(1);
  home.append(LOG, usage_line("u3", 1000000, 0));
  ASSERT_TRUE(app().poll());
  ASSERT_EQ(view.notifications.size(), 2u);
  EXPECT_EQ(view.notifications[1].message, "This batch cost ~$3.00. Click to open your dashboard.");
}

TEST_F(QuelAppTest, FailedUploadIsSentAgainByTheNextPoll) {
  home.write(LOG, usage_line("u1", 10, 1) + usage_line("u2", 20, 2));
  server.set_ingest_status_of(1, 500);
  EXPECT_FALSE(app().poll());
  EXPECT_FALSE(load_config(home.path()).contains("claude_offsets"));

  home.append(LOG, usage_line("u3", 30, 3));
  EXPECT_TRUE(app().poll());
  const auto ingests = server.requests_to(BackendServer::INGEST_PATH);
  ASSERT_EQ(ingests.size(), 2u);
  const auto events = server.ingested_events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], events[2]);
  EXPECT_EQ(events[1], events[3]);
  EXPECT_EQ(events[4]["event_key"], "u3");
  EXPECT_GT(load_config(home.path())["claude_offsets"].size(), 0u);
}

TEST_F(QuelAppTest, KeyWithControlCharacterIsNeverSent) {
  write_config(server.base_url(), "key\r\nX-Injected: 1");
  home.write(LOG, usage_line("u1", 10, 1));
  EXPECT_FALSE(app().poll());
  EXPECT_EQ(app().item_state(), "Status: offline (will retry)");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(QuelAppTest, DefaultBackendIsKeptInMemoryOnly) {
  std::filesystem::remove(config_path(home.path()));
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
  EXPECT_EQ(saved_status_title(nothing_saved.path(), clock), "quel $0.00");
}

TEST_F(QuelAppTest, SavedKeyIsTrimmed) {
  EXPECT_TRUE(app().save_api_key("  new-key \r\n"));
  EXPECT_EQ(app().item_state(), "Status: key saved");
  EXPECT_EQ(view.state, "Status: key saved");
  EXPECT_EQ(load_config(home.path())["api_key"], "new-key");
}

}  // namespace

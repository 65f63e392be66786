/*
 * Drives HttpServer through TestServer, once over SQLite and once over Postgres, posting ingest
 * bodies with one account's key and checking the JSON that usage, daily and team answer. The cases
 * cover replays and larger copies of one event key, concurrent overlapping uploads, refused keys,
 * malformed and oversized bodies, days in each account's time zone, the report's shape, the
 * dashboard's headers and team access. The last test builds an HttpServer itself over TLS, with a
 * certificate made by openssl.
 */
#include "server/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/ingest_body.h"
#include "server/sqlite_store.h"
#include "server/test_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every test here runs once on each store.
class HttpServerTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // The account's usage reply, read fresh on each call.
  json usage() const { return server.get_json("/api/usage.php", key); }
  int64_t stored_events() const { return usage()["totals"]["events"].get<int64_t>(); }

  // Declared before `key` on purpose: members initialise in declaration order, and add_account
  // needs the server to exist.
  TestServer server{GetParam()};
  std::string key = server.add_account("ada");
};

// Posting the same batch again must store nothing and leave the totals as they were; input tokens
// add up to 1000 + 3000 = 4000.
TEST_P(HttpServerTest, ReplayOfTheSameBatchChangesNothing) {
  const std::vector<UsageEvent> batch = {test_event("m1:r1", 1000, 200),
                                         test_event("m2:r2", 3000, 50, "2025-12-14T23:59:59Z")};
  const auto first = server.post(key, ingest_body(batch));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(json::parse(first->body), json::parse(R"({"ok": true, "stored": 2})"));
  const json before = usage();

  const auto again = server.post(key, ingest_body(batch));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(json::parse(again->body)["stored"], 0);
  EXPECT_EQ(usage(), before);
  EXPECT_EQ(before["totals"]["events"], 2);
  EXPECT_EQ(before["totals"]["input_tokens"], 4000);
  EXPECT_DOUBLE_EQ(before["totals"]["cost_usd"].get<double>(),
                   batch[0].cost_usd + batch[1].cost_usd);
}

// Three copies of one event key arrive with 10, 400 and then 5 output tokens; only the 400 copy
// may stay, so one later smaller copy must not undo a larger one.
TEST_P(HttpServerTest, OnlyALargerCopyOfAnEventReplacesTheStoredOne) {
  const UsageEvent partial = test_event("m1:r1", 1000, 10);
  const UsageEvent final_copy = test_event("m1:r1", 1000, 400);
  const UsageEvent smaller = test_event("m1:r1", 1000, 5);
  ASSERT_EQ(server.post(key, ingest_body(std::vector{partial}))->status, 200);
  ASSERT_EQ(server.post(key, ingest_body(std::vector{final_copy}))->status, 200);
  ASSERT_EQ(server.post(key, ingest_body(std::vector{smaller}))->status, 200);

  const json totals = usage()["totals"];
  EXPECT_EQ(totals["events"], 1);
  EXPECT_EQ(totals["output_tokens"], 400);
  EXPECT_DOUBLE_EQ(totals["cost_usd"].get<double>(), final_copy.cost_usd);
  // The daily report follows the replacement too, not the sum of the copies.
  const json report = server.get_json("/api/daily.php?days=7", key);
  ASSERT_EQ(report["days"].size(), 1u);
  EXPECT_DOUBLE_EQ(report["days"][0]["cost_usd"].get<double>(), final_copy.cost_usd);
}

// The first copy, one second before midnight on the 14th, is replaced by a larger one just after
// midnight, so the 14th must vanish from the report and only the 15th keeps the $3.
TEST_P(HttpServerTest, ALargerCopyOnAnotherDayMovesTheSpendToThatDay) {
  ASSERT_EQ(server.post(key, ingest_body(std::vector{test_event("m1:r1", 0, 100'000,
                                                                "2025-12-14T23:59:59Z")}))
                ->status,
            200);
  ASSERT_EQ(server.post(key, ingest_body(std::vector{test_event("m1:r1", 0, 200'000,
                                                                "2025-12-15T00:00:01Z")}))
                ->status,
            200);
  const json report = server.get_json("/api/daily.php?days=7", key);
  EXPECT_EQ(report["days"], json::parse(R"([
      {"day": "2025-12-15", "cost_usd": 3.0, "by_source": {"claude_code": 3.0}}])"));
  EXPECT_EQ(usage()["today"]["events"], 1);
  EXPECT_EQ(report["sessions"][0]["events"], 1);
  EXPECT_EQ(report["sessions"][0]["cost_usd"], 3.0);
}

// With 8 agents, 3 rounds each, the union of windows is events 0 to 374, hence 375 events; even
// agents send 50 output tokens and odd ones 100, and arrival order must not matter.
TEST_P(HttpServerTest, ConcurrentOverlappingUploadsCountEachEventOnce) {
  // Eight agents send overlapping windows of one history at the same time,
  // some copies partial (fewer output tokens) and some final.
  std::vector<UsageEvent> history;
  for (int i = 0; i < 400; ++i) history.push_back(test_event("e" + std::to_string(i), 100, 100));
  std::vector<std::thread> agents;
  std::atomic<int> refused{0};
  for (int agent = 0; agent < 8; ++agent) {
    agents.emplace_back([&, agent] {
      std::vector<UsageEvent> window(history.begin() + agent * 25, history.begin() + 200 + agent * 25);
      if (agent % 2 == 0) {
        for (UsageEvent& event : window) event.output_tokens = 50;
      }
      for (int round = 0; round < 3; ++round) {
        const auto res = server.post(key, ingest_body(window));
        // A failed connection counts as refused as well as a non-200 status.
        if (!res || res->status != 200) ++refused;
      }
    });
  }
  for (auto& agent : agents) agent.join();
  EXPECT_EQ(refused, 0);
  const json totals = usage()["totals"];
  EXPECT_EQ(totals["events"], 375);
  EXPECT_EQ(totals["input_tokens"], 375 * 100);
  // Agent n sends events 25n to 25n+199; the odd agents' final copies cover
  // 25-374, so only 0-24 keep their partial copies.
  EXPECT_EQ(totals["output_tokens"], 25 * 50 + 350 * 100);
}

// Six ways a request can lack a valid key: no header, an empty bearer, a well-formed key of no
// account, the wrong scheme, no scheme, and the real key with a character added.
TEST_P(HttpServerTest, EveryEndpointRefusesAMissingOrUnknownKey) {
  const std::string other_key = *new_api_key();
  const std::vector<httplib::Headers> refused = {
      {},
      {{"Authorization", "Bearer "}},
      {{"Authorization", "Bearer " + other_key}},
      {{"Authorization", "Basic " + key}},
      {{"Authorization", key}},
      {{"Authorization", "Bearer " + key + "x"}},
  };
  const std::string body = ingest_body(std::vector{test_event("k", 1, 1)});
  for (const auto& headers : refused) {
    const std::string shown = headers.empty() ? "(none)" : headers.begin()->second;
    auto client = server.client();
    const auto post = client.Post("/api/ingest.php", headers, body, "application/json");
    ASSERT_TRUE(post) << shown;
    EXPECT_EQ(post->status, 401) << shown;
    EXPECT_EQ(json::parse(post->body)["ok"], false) << shown;
    // The same headers are tried on every GET endpoint; none may answer other than 401.
    for (const char* path : {"/api/usage.php", "/api/daily.php", "/api/team.php"}) {
      const auto get = client.Get(path, headers);
      ASSERT_TRUE(get) << shown << " " << path;
      EXPECT_EQ(get->status, 401) << shown << " " << path;
    }
  }
  EXPECT_EQ(stored_events(), 0);
}

TEST_P(HttpServerTest, MalformedBodiesAre400WithAnErrorAndStoreNothing) {
  // A good event first in every array: nothing of a refused request is kept.
  const std::string good = ingest_body(std::vector{test_event("good", 10, 10)});
  // The single event object, cut out between the body's first '[' and last ']'.
  const std::string good_event = good.substr(good.find('[') + 1, good.rfind(']') - good.find('[') - 1);
  // Replaces one member of a copy of the good event and puts that copy after the good one in the
  // array.
  const auto with = [&](const std::string& member, const std::string& value) {
    json event = json::parse(good_event);
    event[member] = json::parse(value);
    return R"({"events": [)" + good_event + ", " + event.dump() + "]}";
  };
  const auto without = [&](const std::string& member) {
    json event = json::parse(good_event);
    event.erase(member);
    return R"({"events": [)" + good_event + ", " + event.dump() + "]}";
  };
  // Covers broken JSON, a top-level array, a misnamed or wrongly typed "events", a non-object
  // entry, and each event member with a wrong type, a negative or empty value, or missing.
  const std::vector<std::string> bodies = {
      "",
      "not json",
      R"({"events": [)",
      "[]",
      R"({"event": []})",
      R"({"events": {}})",
      R"({"events": null})",
      R"({"events": [)" + good_event + ", 7]}",
      with("source", "3"),
      with("source", R"("")"),
      with("session_id", "12"),
      with("model", "[]"),
      with("input_tokens", R"("10")"),
      with("input_tokens", "-1"),
      with("output_tokens", "1.5"),
      with("cache_tokens", "null"),
      with("cost_usd", R"("0.5")"),
      with("cost_usd", "-0.5"),
      with("estimated", "true"),
      with("estimated", "2"),
      with("event_key", R"("")"),
      with("event_key", "1"),
      with("occurred_at", "1765800000"),
      without("source"),
      without("input_tokens"),
      without("cost_usd"),
      without("estimated"),
      without("event_key"),
      without("occurred_at"),
  };
  for (const std::string& body : bodies) {
    const auto res = server.post(key, body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    // Parsed without exceptions, so a reply that is not JSON fails the checks below instead of
    // aborting the test.
    const json reply = json::parse(res->body, nullptr, false);
    EXPECT_EQ(reply["ok"], false) << body;
    EXPECT_TRUE(reply["error"].is_string() && !reply["error"].get<std::string>().empty()) << body;
  }
  // Not even the good first event of any refused body was kept.
  EXPECT_EQ(stored_events(), 0);
  // Members that may be null or absent are accepted.
  EXPECT_EQ(server.post(key, with("session_id", "null"))->status, 200);
  EXPECT_EQ(server.post(key, without("model"))->status, 200);
}

TEST_P(HttpServerTest, OversizedRequestsAreRefusedWholly) {
  std::vector<UsageEvent> too_many;
  // One event more than the limit, so the request is refused as a whole with 400.
  for (size_t i = 0; i <= MAX_EVENTS_PER_REQUEST; ++i) {
    too_many.push_back(test_event("k" + std::to_string(i), 1, 1));
  }
  const auto many = server.post(key, ingest_body(too_many));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->status, 400);

  too_many.pop_back();
  std::string huge = ingest_body(too_many);
  // The padding goes just before the closing '}', so the body stays valid JSON but exceeds
  // MAX_BODY_BYTES and is refused with 413 before parsing.
  huge.insert(huge.size() - 1, ", \"padding\": \"" + std::string(MAX_BODY_BYTES, 'x') + "\"");
  const auto large = server.post(key, huge);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ(stored_events(), 0);

  // The most events a request may carry are stored.
  const auto most = server.post(key, ingest_body(too_many));
  ASSERT_TRUE(most);
  EXPECT_EQ(most->status, 200);
  // The count equals the limit exactly, which also shows the two refused requests stored nothing.
  EXPECT_EQ(stored_events(), static_cast<int64_t>(MAX_EVENTS_PER_REQUEST));
}

TEST_P(HttpServerTest, TodayIsTheCalendarDayInTheAccountsTimeZone) {
  // Now is 2025-12-15 12:00 UTC: 2025-12-16 01:00 in Auckland, the 15th 07:00 in
  // New York. Comments give each event's day in UTC/Auckland/New York.
  struct Case {
    const char* zone;
    double today_cost;
  };
  const std::vector<UsageEvent> batch = {
      test_event("a", 1'000'000, 0, "2025-12-15T11:30:00Z"),  // $3, the 15th/16th/15th
      test_event("b", 0, 100'000, "2025-12-15T03:00:00Z"),    // $1.5, the 15th/15th/14th
      test_event("c", 0, 200'000, "2025-12-15T06:00:00Z"),    // $3, the 15th/15th/15th
      test_event("d", 0, 1'000'000, "2025-12-16T03:30:00+13:00"),  // $15, 14:30 UTC on the 15th
  };
  // UTC has all four on the 15th: 3 + 1.5 + 3 + 15. Auckland's today is the 16th, holding a and d.
  // New York's is the 15th, holding a, c and d.
  const std::vector<Case> cases = {
      {"UTC", 22.5},
      {"Pacific/Auckland", 3.0 + 15.0},
      {"America/New_York", 3.0 + 3.0 + 15.0},
  };
  for (const Case& c : cases) {
    // A new account per zone, so each case starts from an empty history.
    const std::string zone_key = server.add_account(c.zone, c.zone);
    ASSERT_EQ(server.post(zone_key, ingest_body(batch))->status, 200) << c.zone;
    const json reply = server.get_json("/api/usage.php", zone_key);
    EXPECT_EQ(reply["ok"], true) << c.zone;
    EXPECT_DOUBLE_EQ(reply["today"]["cost_usd"].get<double>(), c.today_cost) << c.zone;
    EXPECT_DOUBLE_EQ(reply["totals"]["cost_usd"].get<double>(), 22.5) << c.zone;
    EXPECT_EQ(reply["totals"]["events"], 4) << c.zone;
    // Each spend member must be present in "today" even where it sums to zero.
    for (const char* member : {"cost_usd", "input_tokens", "output_tokens", "cache_tokens", "events"}) {
      EXPECT_TRUE(reply["today"].contains(member)) << c.zone << " " << member;
    }
  }
}

// "yesterday" is no time the server can read, so the event counts on today's date; its $3 must
// show in today's spend.
TEST_P(HttpServerTest, AnUnreadableTimeCountsOnTheDayItArrived) {
  ASSERT_EQ(server.post(key, ingest_body(std::vector{test_event("k", 1'000'000, 0, "yesterday")}))
                ->status,
            200);
  EXPECT_DOUBLE_EQ(usage()["today"]["cost_usd"].get<double>(), 3.0);
}

TEST_P(HttpServerTest, DailyReportGivesSpendPerDaySourceModelAndSession) {
  std::vector<UsageEvent> batch = {
      test_event("a", 1'000'000, 0, "2025-12-15T10:00:00Z"),
      test_event("b", 0, 100'000, "2025-12-13T10:00:00Z", "cursor"),
      test_event("c", 0, 300'000, "2025-12-13T11:00:00Z"),
      test_event("old", 0, 200'000, "2025-11-01T11:00:00Z"),
  };
  batch[1].session_id = "cursor-chat";
  batch[1].model = "cursor";
  batch[2].model = std::nullopt;
  batch[3].session_id = "old-session";
  ASSERT_EQ(server.post(key, ingest_body(batch))->status, 200);

  // With days=7 the report starts on 2025-12-09, so the event of 2025-11-01 is left out
  // everywhere.
  const json report = server.get_json("/api/daily.php?days=7", key);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["today"], "2025-12-15");
  EXPECT_EQ(report["first_day"], "2025-12-09");
  EXPECT_EQ(report["time_zone"], "UTC");
  EXPECT_EQ(report["days"], json::parse(R"([
      {"day": "2025-12-13", "cost_usd": 6.0, "by_source": {"claude_code": 4.5, "cursor": 1.5}},
      {"day": "2025-12-15", "cost_usd": 3.0, "by_source": {"claude_code": 3.0}}])"));
  // Models highest cost first: no model at 4.5 (event c), then 3.0, then cursor at 1.5.
  ASSERT_EQ(report["models"].size(), 3u);
  EXPECT_EQ(report["models"][0]["model"], nullptr);
  EXPECT_EQ(report["models"][0]["cost_usd"], 4.5);
  EXPECT_EQ(report["models"][1]["model"], "claude-sonnet-4-5");
  EXPECT_EQ(report["models"][1]["input_tokens"], 1'000'000);
  EXPECT_EQ(report["models"][1]["events"], 1);
  EXPECT_EQ(report["models"][2]["model"], "cursor");
  // The default session holds events a and c, 3 + 4.5 = 7.5; "old-session" falls outside the
  // range.
  EXPECT_EQ(report["sessions"], json::parse(R"([
      {"session_id": "session-1", "source": "claude_code", "cost_usd": 7.5, "events": 2,
       "last_day": "2025-12-15"},
      {"session_id": "cursor-chat", "source": "cursor", "cost_usd": 1.5, "events": 1,
       "last_day": "2025-12-13"}])"));

  // Zero, too many, non-numeric, negative, exponent form and wrong case are all refused with 400.
  for (const char* days : {"0", "367", "x", "-3", "9e1", "All"}) {
    const auto res = server.get(std::string("/api/daily.php?days=") + days, key);
    ASSERT_TRUE(res) << days;
    EXPECT_EQ(res->status, 400) << days;
  }
}

// Each dashboard file must carry the headers and none may embed the account's key; the page loads
// its script from a file, since the policy allows no inline script.
TEST_P(HttpServerTest, DashboardHoldsNoSecretAndForbidsInlineScript) {
  auto client = server.client();
  for (const char* path : {"/dashboard.php", "/dashboard.js", "/dashboard.css"}) {
    const auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body.find(key), std::string::npos) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << path;
    const std::string policy = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << path;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << path;
  }
  const auto page = client.Get("/dashboard.php");
  EXPECT_NE(page->body.find(R"(<script src="/dashboard.js")"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  // API answers must not be cached.
  EXPECT_EQ(server.get("/api/usage.php", key)->get_header_value("Cache-Control"), "no-store");
}

// Two teams: lead administers one with member bo, stranger administers the other alone, and ada
// belongs to no team.
TEST_P(HttpServerTest, AMembersKeyReadsOnlyTheirOwnSpendAndAnAdminsTheTeams) {
  const auto team = server.store->add_team("platform");
  const auto other_team = server.store->add_team("web");
  ASSERT_TRUE(team && other_team);
  const std::string lead = server.add_account("lead", "UTC", team->id, TeamRole::admin);
  const std::string bo = server.add_account("bo", "UTC", team->id);
  const std::string stranger = server.add_account("stranger", "UTC", other_team->id, TeamRole::admin);
  UsageEvent lead_event = test_event("l1", 1'000'000, 0);  // $3
  UsageEvent bo_event = test_event("b1", 0, 1'000'000, "2025-12-01T10:00:00Z", "codex");  // $15
  bo_event.session_id = "bo-session";
  ASSERT_EQ(server.post(lead, ingest_body(std::vector{lead_event}))->status, 200);
  ASSERT_EQ(server.post(bo, ingest_body(std::vector{bo_event}))->status, 200);
  // The same event key under another key is another account's event.
  ASSERT_EQ(server.post(key, ingest_body(std::vector{test_event("b1", 1, 1)}))->status, 200);

  const json bo_usage = server.get_json("/api/usage.php", bo);
  EXPECT_EQ(bo_usage["totals"]["cost_usd"], 15.0);
  // Bo's event is dated 2025-12-01, so none of it falls on today.
  EXPECT_EQ(bo_usage["today"]["cost_usd"], 0.0);
  const json bo_report = server.get_json("/api/daily.php?days=all", bo);
  EXPECT_EQ(bo_report["rows"], json::parse(R"([{"day": "2025-12-01", "source": "codex",
      "cost_usd": 15.0, "input_tokens": 0, "output_tokens": 1000000, "cache_tokens": 0,
      "events": 1}])"));
  EXPECT_EQ(bo_report["first_day"], "2025-12-01");
  EXPECT_EQ(bo_report["team_admin"], false);
  EXPECT_EQ(server.get_json("/api/usage.php", lead)["totals"]["cost_usd"], 3.0);
  EXPECT_EQ(server.get_json("/api/daily.php?days=all", lead)["team_admin"], true);
  EXPECT_EQ(server.get_json("/api/usage.php", key)["totals"]["events"], 1);

  // The team view opens only to the team's admin, and shows only the team.
  for (const std::string& refused : {bo, key}) {
    const auto res = server.get("/api/team.php", refused);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  // The other team's admin sees only their own row, all zeros: bo and lead's spend never leaks.
  EXPECT_EQ(server.get_json("/api/team.php?days=all", stranger)["members"],
            json::parse(R"([{"name": "stranger", "admin": true, "today": 0.0,
                "last_7_days": 0.0, "last_30_days": 0.0, "total": 0.0, "range": 0.0}])"));
  const json view = server.get_json("/api/team.php?days=7", lead);
  // Bo's $15 on 2025-12-01 lies within the last 30 days but outside the last 7, and so outside
  // days=7 as well.
  EXPECT_EQ(view["members"], json::parse(R"([
      {"name": "bo", "admin": false, "today": 0.0, "last_7_days": 0.0, "last_30_days": 15.0,
       "total": 15.0, "range": 0.0},
      {"name": "lead", "admin": true, "today": 3.0, "last_7_days": 3.0, "last_30_days": 3.0,
       "total": 3.0, "range": 3.0}])"));
  // Over 7 days only lead's event counts, so only its source appears.
  EXPECT_EQ(view["sources"].size(), 1u);
  EXPECT_EQ(view["sources"][0]["source"], "claude_code");
  // Over all days bo's $15 session and the codex source lead, and both events merge into one model
  // at 3 + 15 = 18.
  const json all = server.get_json("/api/team.php?days=all", lead);
  ASSERT_EQ(all["sessions"].size(), 2u);
  EXPECT_EQ(all["sessions"][0]["member"], "bo");
  EXPECT_EQ(all["sessions"][0]["session_id"], "bo-session");
  EXPECT_EQ(all["sources"][0]["source"], "codex");
  EXPECT_EQ(all["models"][0]["cost_usd"], 18.0);
  EXPECT_EQ(server.get("/api/team.php?days=0", lead)->status, 400);

  // A revoked key opens nothing.
  ASSERT_TRUE(server.store->set_key_hash(server.store->account_by_name("lead")->id, std::nullopt));
  for (const char* path : {"/api/usage.php", "/api/daily.php", "/api/team.php"}) {
    EXPECT_EQ(server.get(path, lead)->status, 401) << path;
  }
  EXPECT_EQ(server.post(lead, ingest_body(std::vector{lead_event}))->status, 401);
}

// Names each instance by its StoreKind, so a failure shows which store it came from.
INSTANTIATE_TEST_SUITE_P(Stores, HttpServerTest,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgres),
                         ::testing::PrintToStringParamName());

}  // namespace

namespace {

TEST(HttpsServer, AnswersOverTlsWithTheGivenCertificate) {
  TempDir dir;
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" +
      cert.string() + "' 2>/dev/null";
  // openssl must be on the PATH; its errors are hidden, and only its exit status is checked.
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  const auto store = open_sqlite_store(dir.path() / "store.sqlite3");
  const std::string api_key = *new_api_key();
  store->add_account({"ada", key_hash(api_key), "UTC", std::nullopt});
  FakeClock clock(TEST_NOW);

  // A certificate path that does not exist must leave the server invalid.
  HttpServer missing(*store, clock, TlsFiles{dir.path() / "none.pem", key});
  EXPECT_FALSE(missing.valid());

  HttpServer server(*store, clock, TlsFiles{cert, key});
  ASSERT_TRUE(server.valid());
  // Port 0 lets the server choose; a failed bind yields 0, and the request below then fails.
  const int port = server.bind("127.0.0.1", 0).value_or(0);
  std::thread thread([&] { server.run(); });
  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  // The socket listens from bind() on, so this waits for the accept loop.
  const auto res = client.Get("/api/usage.php", {{"Authorization", "Bearer " + api_key}});
  // Stopping and joining come before the assertions, so an ASSERT's early return never leaves a
  // joinable thread to be destroyed.
  server.stop();
  thread.join();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["ok"], true);
}

}  // namespace

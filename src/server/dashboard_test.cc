// The dashboard page in Debian's Chromium, driven by playwright-core.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/test_server.h"
#include "sync/quel_app.h"

using nlohmann::json;

namespace {

// Runs the page driver on `url` and returns what it saw, or null.
json view_in_chromium(const std::string& url) {
  const CommandResult run = run_command(std::string("'") + QUELLMARK_NODE + "' '" +
                                        QUELLMARK_BROWSER_DIR + "/check_dashboard.mjs' '" + url +
                                        "'");
  EXPECT_EQ(run.status, 0) << run.output;
  return json::parse(run.output, nullptr, false);
}

TEST(Dashboard, ShowsTheAccountsSpendAndForgetsTheKeyInTheAddress) {
  TestServer server;
  const std::string key = server.add_account("ada");
  std::vector<UsageEvent> batch = {
      test_event("a", 1'000'000, 100'000, "2025-12-15T10:00:00Z"),       // $4.50 today
      test_event("b", 0, 200'000, "2025-12-03T10:00:00Z", "cursor"),      // $3 this month
      test_event("c", 2'000'000, 0, "2025-11-20T10:00:00Z"),              // $6 last month
      test_event("d", 0, 1'000'000, "2025-08-01T10:00:00Z"),              // $15, before the chart
  };
  batch[1].session_id = "cursor-chat";
  batch[1].model = "cursor";
  ASSERT_EQ(server.post(key, ingest_body(batch))->status, 200);
  const json usage = server.get_json("/api/usage.php", key);

  const std::string address = server.url() + "/dashboard.php";
  const json seen = view_in_chromium(address + "#key=" + key);
  ASSERT_TRUE(seen.is_object()) << seen;
  EXPECT_EQ(seen["address"], address);
  EXPECT_EQ(seen["errors"], json::array());
  EXPECT_EQ(seen["today"], "$" + money(usage["today"]["cost_usd"].get<double>()));
  EXPECT_EQ(seen["today"], "$4.50");
  EXPECT_EQ(seen["month"], "$7.50");
  EXPECT_EQ(seen["total"], "$" + money(usage["totals"]["cost_usd"].get<double>()));
  EXPECT_EQ(seen["total"], "$28.50");
  // Three days in the chart, one of them Cursor's.
  EXPECT_EQ(seen["bars"], json::parse(R"(["bar claude_code", "bar cursor", "bar claude_code"])"));
  EXPECT_EQ(seen["models"], json::parse(R"(["claude-sonnet-4-5", "cursor"])"));
  EXPECT_EQ(seen["sessions"], json::parse(R"(["session-1", "cursor-chat"])"));
  EXPECT_NE(seen["estimate_note"].get<std::string>().find("Cursor figures are estimates"),
            std::string::npos);
}

TEST(Dashboard, SaysSoWhenTheKeyIsUnknown) {
  TestServer server;
  const std::string address = server.url() + "/dashboard.php";
  const json seen = view_in_chromium(address + "#key=qm_unknown");
  ASSERT_TRUE(seen.is_object()) << seen;
  EXPECT_EQ(seen["address"], address);
  EXPECT_EQ(seen["status"], "The server does not know this API key.");
  EXPECT_EQ(seen["total"], "–");
}

}  // namespace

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
  // Each part is put in single quotes so the shell takes it as one word; the driver prints its
  // findings as JSON.
  const CommandResult run = run_command(std::string("'") + QUELLMARK_NODE + "' '" +
                                        QUELLMARK_BROWSER_DIR + "/check_dashboard.mjs' '" + url +
                                        "'");
  EXPECT_EQ(run.status, 0) << run.output;
  // A failed run still reaches parse, whose discarded result fails the callers' is_object checks.
  return json::parse(run.output, nullptr, false);
}

// The first cell of every row.
json first_cells(const json& rows) {
  json cells = json::array();
  // Tables are compared by their first column only.
  for (const json& row : rows) cells.push_back(row[0]);
  return cells;
}

TEST(Dashboard, TheRangePickerDrivesTheCardsTablesChartAndCsv) {
  TestServer server;
  const std::string key = server.add_account("ada");
  // Costs are in each comment; together they make the $28.50 all-time total.
  std::vector<UsageEvent> batch = {
      test_event("a", 1'000'000, 100'000, "2025-12-15T10:00:00Z"),   // $4.50 today
      test_event("b", 0, 200'000, "2025-12-03T10:00:00Z", "cursor"),  // $3
      test_event("c", 2'000'000, 0, "2025-11-20T10:00:00Z"),          // $6
      test_event("d", 0, 1'000'000, "2025-08-01T10:00:00Z", "codex"), // $15, months ago
  };
  // Giving the cursor and codex events their own session and model puts extra rows into those
  // tables for the ranges that reach them.
  batch[1].session_id = "cursor-chat";
  batch[1].model = "cursor";
  batch[3].session_id = "codex-run";
  batch[3].model = "gpt-5";
  ASSERT_EQ(server.post(key, ingest_body(batch))->status, 200);
  // The today card is checked against the usage endpoint's own figure rather than a fixed amount.
  const json usage = server.get_json("/api/usage.php", key);

  const std::string address = server.url() + "/dashboard.php";
  // The key rides in the fragment; the address check shows the page reports its URL without it.
  const json seen = view_in_chromium(address + "#key=" + key);
  ASSERT_TRUE(seen.is_object()) << seen;
  // The errors list must come back empty, so the page runs without script errors.
  EXPECT_EQ(seen["address"], address);
  EXPECT_EQ(seen["errors"], json::array());
  EXPECT_EQ(seen["today"], "$" + money(usage["today"]["cost_usd"].get<double>()));
  EXPECT_EQ(seen["total"], "$28.50");
  EXPECT_NE(seen["estimate_note"].get<std::string>().find("Cursor 0.50 to 2.x"), std::string::npos);

  struct Case {
    const char* range;
    const char* label;
    const char* cost;
    json sources, models, sessions;
  };
  // 30 and 90 days take in 2025-12-03 and 2025-11-20 but not 2025-08-01: 4.50 + 3 + 6 = 13.50; 7
  // days and today reach only the 2025-12-15 event.
  const std::vector<Case> cases = {
      {"1", "Today", "$4.50", {"Claude Code"}, {"claude-sonnet-4-5"}, {"session-1"}},
      {"7", "Last 7 days", "$4.50", {"Claude Code"}, {"claude-sonnet-4-5"}, {"session-1"}},
      {"30", "Last 30 days", "$13.50", {"Claude Code", "Cursor"},
       {"claude-sonnet-4-5", "cursor"}, {"session-1", "cursor-chat"}},
      {"90", "Last 90 days", "$13.50", {"Claude Code", "Cursor"},
       {"claude-sonnet-4-5", "cursor"}, {"session-1", "cursor-chat"}},
      {"all", "All time", "$28.50", {"Codex", "Claude Code", "Cursor"},
       {"gpt-5", "claude-sonnet-4-5", "cursor"}, {"codex-run", "session-1", "cursor-chat"}},
  };
  for (const Case& c : cases) {
    const json& shown = seen["ranges"][c.range];
    EXPECT_EQ(shown["range_label"], c.label) << c.range;
    EXPECT_EQ(shown["range_cost"], c.cost) << c.range;
    EXPECT_EQ(shown["chart"], true) << c.range;
    EXPECT_EQ(first_cells(shown["sources"]), c.sources) << c.range;
    EXPECT_EQ(first_cells(shown["models"]), c.models) << c.range;
    EXPECT_EQ(first_cells(shown["sessions"]), c.sessions) << c.range;
    EXPECT_EQ(shown["team_shown"], false) << c.range;
  }
  // After the Day column, the legend lists sources in the same order as the all-time sources
  // table.
  EXPECT_EQ(seen["ranges"]["all"]["legend"], json::parse(R"(["Day", "Codex", "Claude Code", "Cursor"])"));

  // Pointing at today's bar shows its spend.
  EXPECT_EQ(seen["pointer"]["tip_shown"], true);
  // Only the 2025-12-15 event spent that day, so the tip names one source.
  EXPECT_EQ(seen["pointer"]["tip"], "2025-12-15  $4.50\nClaude Code: $4.50");
  // The other sources show $0.00 for that day, in legend order.
  EXPECT_EQ(seen["pointer"]["legend_values"], json::parse(R"(["2025-12-15", "$0.00", "$4.50", "$0.00"])"));

  EXPECT_EQ(seen["csv_name"], "quellmark-all-time.csv");
  // Rows come in day order with raw source identifiers and costs to six decimals, all four events
  // for all time.
  EXPECT_EQ(seen["csv"],
            "day,source,events,input_tokens,output_tokens,cache_tokens,cost_usd\n"
            "2025-08-01,codex,1,0,1000000,0,15.000000\n"
            "2025-11-20,claude_code,1,2000000,0,0,6.000000\n"
            "2025-12-03,cursor,1,0,200000,0,3.000000\n"
            "2025-12-15,claude_code,1,1000000,100000,0,4.500000\n");
}

TEST(Dashboard, ATeamAdminSeesTheTeamAndAMemberOnlyTheirOwn) {
  TestServer server;
  const auto team = server.store->add_team("platform");
  ASSERT_TRUE(team);
  // The lead is the team's admin; bo joins the same team without that role.
  const std::string lead = server.add_account("lead", "UTC", team->id, TeamRole::admin);
  const std::string bo = server.add_account("bo", "UTC", team->id);
  ASSERT_EQ(server.post(lead, ingest_body(std::vector{test_event("l", 1'000'000, 0)}))->status, 200);
  ASSERT_EQ(server.post(bo, ingest_body(std::vector{test_event("b", 0, 1'000'000,
                                                               "2025-11-01T10:00:00Z")}))
                ->status,
            200);

  const json admin = view_in_chromium(server.url() + "/dashboard.php#key=" + lead);
  ASSERT_TRUE(admin.is_object()) << admin;
  EXPECT_EQ(admin["errors"], json::array());
  // The lead's 1,000,000 input tokens cost $3.00, as 2,000,000 cost $6 in the first test.
  EXPECT_EQ(admin["total"], "$3.00");
  const json& month = admin["ranges"]["30"];
  EXPECT_EQ(month["team_shown"], true);
  // bo's only event, on 2025-11-01, shows as $15.00 in just the last column of the 30-day rows,
  // while the lead's $3.00 fills every column.
  EXPECT_EQ(month["team_members"], json::parse(R"json([
      ["bo", "$0.00", "$0.00", "$0.00", "$0.00", "$15.00"],
      ["lead (admin)", "$3.00", "$3.00", "$3.00", "$3.00", "$3.00"]])json"));
  // Team sessions are listed by member, bo before lead.
  EXPECT_EQ(first_cells(admin["ranges"]["all"]["team_sessions"]), json::parse(R"(["bo", "lead"])"));
  EXPECT_EQ(admin["ranges"]["all"]["team_members"][0][4], "$15.00");

  const json member = view_in_chromium(server.url() + "/dashboard.php#key=" + bo);
  ASSERT_TRUE(member.is_object()) << member;
  EXPECT_EQ(member["errors"], json::array());
  EXPECT_EQ(member["total"], "$15.00");
  EXPECT_EQ(member["ranges"]["all"]["team_shown"], false);
  // A member gets no team rows at all, not only a hidden section.
  EXPECT_EQ(member["ranges"]["all"]["team_members"], json::array());
}

TEST(Dashboard, SaysSoWhenTheKeyIsUnknown) {
  TestServer server;
  const std::string address = server.url() + "/dashboard.php";
  const json seen = view_in_chromium(address + "#key=qm_unknown");
  ASSERT_TRUE(seen.is_object()) << seen;
  EXPECT_EQ(seen["address"], address);
  // The status line names the unknown key.
  EXPECT_EQ(seen["status"], "The server does not know this API key.");
  // The total card falls back to an en dash when no data loads.
  EXPECT_EQ(seen["total"], "–");
}

}  // namespace

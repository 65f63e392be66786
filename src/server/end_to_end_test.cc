// The app's own client and headless front end against the real server, and
// the script that brings the server up on one machine.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "config/config.h"
#include "server/sqlite_store.h"
#include "server/test_server.h"
#include "sync/quel_app.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<UsageEvent> history(size_t count) {
  std::vector<UsageEvent> events;
  for (size_t i = 0; i < count; ++i) {
    // One event a day at most five days back, so "today" holds a fifth.
    const std::string day = "2025-12-1" + std::to_string(5 - i % 5);
    events.push_back(test_event("msg_" + std::to_string(i) + ":req_" + std::to_string(i),
                                100'000 + static_cast<int64_t>(i), 10, day + "T08:00:00Z"));
  }
  return events;
}

TEST(EndToEnd, TheAppsClientUploadsOnceAndReadsTheServersTotals) {
  TestServer server;
  const std::string key = server.add_account("ada");
  const std::vector<UsageEvent> events = history(1201);  // three chunks
  ASSERT_TRUE(post_events(server.url(), key, events));
  const json after_first = server.get_json("/api/usage.php", key);
  ASSERT_TRUE(post_events(server.url() + "/", key, events));  // a replayed sync
  EXPECT_EQ(server.get_json("/api/usage.php", key), after_first);
  EXPECT_EQ(after_first["totals"]["events"], 1201);
  EXPECT_EQ(after_first["today"]["events"], 241);
  double expected_total = 0;
  for (const UsageEvent& event : events) expected_total += event.cost_usd;
  EXPECT_NEAR(after_first["totals"]["cost_usd"].get<double>(), expected_total, 1e-6);

  const auto totals = fetch_totals(server.url(), key);
  ASSERT_TRUE(totals);
  EXPECT_DOUBLE_EQ(totals_cost(*totals, "today"), after_first["today"]["cost_usd"].get<double>());
  EXPECT_DOUBLE_EQ(totals_cost(*totals, "totals"), after_first["totals"]["cost_usd"].get<double>());

  EXPECT_FALSE(post_events(server.url(), "qm_not-a-key", events));
  EXPECT_EQ(fetch_totals(server.url(), "qm_not-a-key"), std::nullopt);
}

// One assistant reply as Claude Code logs it: a line per content block, each
// with the request's input and cache counts and the output reached so far.
std::string claude_line(const std::string& uuid, const std::string& response, int output) {
  return R"({"type":"assistant","uuid":")" + uuid + R"(","sessionId":"sess-1","requestId":"req_)" +
         response + R"(","timestamp":"2025-12-15T09:00:00.000Z","message":{"id":"msg_)" + response +
         R"(","model":"claude-sonnet-4-5-20250929","usage":{"input_tokens":100000,"output_tokens":)" +
         std::to_string(output) +
         R"(,"cache_creation_input_tokens":0,"cache_read_input_tokens":200000}}})" + "\n";
}

TEST(EndToEnd, HeadlessAgentUploadsAClaudeCodeLogAndShowsTheServersTotals) {
  TestServer server;
  const std::string key = server.add_account("ada");
  TempDir home;
  ASSERT_TRUE(save_config({{"backend", server.url()}, {"api_key", key}}, home.path()));
  home.write(".claude/projects/demo/sess-1.jsonl",
             claude_line("u1", "1", 10) + claude_line("u2", "1", 40) + claude_line("u3", "1", 900) +
                 claude_line("u4", "2", 300));
  const char* agent = std::getenv("QUELLMARK_AGENT");
  ASSERT_NE(agent, nullptr) << "QUELLMARK_AGENT names the quellmark-agent binary";
  const std::string command = "HOME='" + home.path().string() + "' '" + agent + "' --once";

  const CommandResult run = run_command(command);
  EXPECT_EQ(run.status, 0) << run.output;
  const json usage = server.get_json("/api/usage.php", key);
  // Two responses, each counted once with its final output.
  EXPECT_EQ(usage["totals"]["events"], 2);
  EXPECT_EQ(usage["totals"]["input_tokens"], 200'000);
  EXPECT_EQ(usage["totals"]["output_tokens"], 1200);
  EXPECT_EQ(usage["totals"]["cache_tokens"], 400'000);
  EXPECT_EQ(usage["today"], usage["totals"]);
  const std::string total = money(usage["totals"]["cost_usd"].get<double>());
  EXPECT_NE(total, "0.00");
  EXPECT_NE(run.output.find("quel $" + total + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Today: $" + total + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("All-time: $" + total + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Status: synced"), std::string::npos) << run.output;

  // A second run of the agent, with nothing new in the log, changes nothing.
  EXPECT_EQ(run_command(command).status, 0);
  EXPECT_EQ(server.get_json("/api/usage.php", key), usage);
}

// A loopback port nobody listens on at the moment.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(LocalServerScript, StartsTheServerOnceAndConnectsTheApp) {
  TempDir home;
  const int port = free_port();
  const std::string command = "HOME='" + home.path().string() +
                              "' QUELLMARK_SERVER_PORT=" + std::to_string(port) + " bash '" +
                              QUELLMARK_SOURCE_DIR + "/scripts/local-server.sh' '" +
                              QUELLMARK_BUILD_DIR + "' 2>&1";
  const CommandResult first = run_command(command);
  const fs::path data = home.path() / ".quellmark-server";
  const pid_t pid = std::atoi(read_file(data / "server.pid").c_str());
  ASSERT_GT(pid, 0) << first.output;
  const CommandResult second = run_command(command);
  ::kill(pid, SIGTERM);

  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("started on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << first.output;
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("already answers"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("Dashboard: " + address + "/dashboard.php "), std::string::npos)
      << second.output;
  const Config cfg = load_config(home.path());
  EXPECT_EQ(cfg["backend"], address);
  const std::string key = cfg.value("api_key", "");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(first.output.find(key), std::string::npos);
  EXPECT_EQ(second.output.find(key), std::string::npos);
  EXPECT_EQ(read_file(data / "local-account.key"), key + "\n");
  // Stopped by the signal: it stops listening, leaving its store intact.
  httplib::Client client("127.0.0.1", port);
  bool stopped = false;
  for (int i = 0; i < 100 && !stopped; ++i) {
    stopped = !client.Get("/api/usage.php");
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(open_sqlite_store(data / "quellmark.sqlite3")->account_by_name("local"));
}

}  // namespace

// quellmark-server under load, as a separate process on loopback:
//   ingest throughput with chunks of 500 events from 1, 8 and 32 clients,
//   latency of /api/usage.php for an account with 10 events and one with
//   10 million (filled straight through the store), and the server's peak
//   resident memory (VmHWM).
// server_bench [EVENTS_IN_BIG_ACCOUNT]   (default 10,000,000)
//
// server_bench load: a team's load. 50 agents of 10 developers upload
// overlapping chunks of 500 events, each chunk twice (a replay), through 3
// serve processes on one PostgreSQL (a throw-away cluster on a private
// socket, commits flushed to disk) and then through 1 process on SQLite,
// while a reader polls /api/usage.php: events per second, the reader's
// p50/p99, and whether every account's total equals the sum of its
// distinct events.

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "server/api_key.h"
#include "server/calendar.h"
#include "server/postgres_store.h"
#include "server/sqlite_store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Base port of the served processes: single-process runs use it alone, and the PostgreSQL load run
// also takes the next two ports for its three processes.
constexpr int PORT = 18931;
// Events per upload body; team_load also offsets agents by a quarter of it, 125 events.
constexpr size_t CHUNK = 500;
// A multiple of CHUNK, so each client-count run posts exactly 384 full bodies.
constexpr size_t INGEST_EVENTS = 192'000;  // per client count
// With 2000 sorted samples, the p50 index is 999 (0.5 × 1999, truncated) and the p99 index is
// 1979.
constexpr int USAGE_REQUESTS = 2000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds the i-th event from i alone, so the same prefix and i always give the same event. For i =
// 37: the sonnet model, session-0, 1037 input and 137 output tokens, occurred_at
// "2024-01-02T00:37:00Z" and event key prefix + "37:req_37". Every fourth i (i % 4 == 3) is a
// Cursor event.
UsageEvent bench_event(const std::string& prefix, size_t i) {
  static const char* const MODELS[] = {"claude-opus-4-5", "claude-sonnet-4-5", "claude-haiku-4-5",
                                       "cursor"};
  const char* model = MODELS[i % 4];
  const bool cursor = i % 4 == 3;
  // The timestamp is always 20 characters, so 32 bytes leaves room for the terminator. Days stop
  // at 28, so every date is valid in every month.
  char when[32];
  // Spread over about three years of days and the hours of a day.
  std::snprintf(when, sizeof when, "20%02zu-%02zu-%02zuT%02zu:%02zu:00Z", 23 + i % 3,
                1 + i / 3 % 12, 1 + i / 36 % 28, i / 1008 % 24, i % 60);
  // Consecutive runs of 40 values of i share a session. The event key joins prefix and i, so
  // different prefixes never collide.
  return {cursor ? "cursor" : "claude_code",
          "session-" + std::to_string(i / 40),
          model,
          static_cast<int64_t>(1000 + i % 5000),
          static_cast<int64_t>(100 + i % 700),
          static_cast<int64_t>(i % 20000),
          round_cost(static_cast<double>(i % 1000) * 1e-4),
          cursor ? 1 : 0,
          prefix + std::to_string(i) + ":req_" + std::to_string(i),
          when};
}

// Only the key's hash goes into the store; the plain key is returned for the Bearer header. The
// zone is "UTC", matching the day that fill_directly computes.
std::string make_account(Store& store, const std::string& name) {
  const std::string key = *new_api_key();
  store.add_account({name, key_hash(key), "UTC", std::nullopt});
  return key;
}

// Writes events straight into the store, without HTTP, in batches of 5000. The account must
// already exist, since the lookup is dereferenced. For a count of 10, the single batch is flushed
// when i + 1 reaches 10.
void fill_directly(Store& store, const std::string& name, size_t count) {
  const int64_t account = store.account_by_name(name)->id;
  const auto start = Clock::now();
  std::vector<DatedEvent> batch;
  for (size_t i = 0; i < count; ++i) {
    UsageEvent event = bench_event("msg_", i);
    std::string day = *day_in_zone(event.occurred_at, "UTC");
    batch.push_back({std::move(event), std::move(day)});
    // The second test flushes the last, partial batch; without it, up to 4999 trailing events
    // would be dropped.
    if (batch.size() == 5000 || i + 1 == count) {
      // A refused batch stops the whole benchmark, since every later figure would rest on a short
      // store.
      if (!store.ingest(account, batch)) {
        std::fprintf(stderr, "store refused a batch\n");
        std::exit(1);
      }
      batch.clear();
    }
  }
  std::printf("filled %zu events through the store in %.1f s (%.0f events/s)\n", count,
              seconds_since(start), static_cast<double>(count) / seconds_since(start));
}

// Starts `serve` on `port` over the store that `store_option` ("--data" or
// "--database") names.
pid_t start_server(const std::string& store_option, const std::string& store, int port = PORT) {
  // The child becomes the server process; the parent keeps the pid to stop it and to read its
  // memory.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    ::execl(QUELLMARK_SERVER_BIN, QUELLMARK_SERVER_BIN, "serve", "--listen", listen.c_str(),
            store_option.c_str(), store.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _Exit skips atexit handlers and stdio flushing, so output
    // buffered before the fork is not written a second time by the child.
    std::_Exit(127);
  }
  httplib::Client client("127.0.0.1", port);
  // Waits up to 200 × 50 ms, about 10 s, for any answer. The pid is returned even if the server
  // never answered.
  for (int i = 0; i < 200 && !client.Get("/dashboard.php"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pid;
}

// Returns the text after "VmHWM:", unit included, or "?" when no such line is read. It must run
// before the process is reaped, while its /proc entry still exists.
std::string peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "?";
}

// Times USAGE_REQUESTS requests over one kept-alive connection and exits on the first failed one,
// so the percentiles only cover answered requests.
void usage_latency(const std::string& label, const std::string& key) {
  httplib::Client client("127.0.0.1", PORT);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers auth = {{"Authorization", "Bearer " + key}};
  std::vector<double> micros;
  for (int i = 0; i < USAGE_REQUESTS; ++i) {
    const auto start = Clock::now();
    const auto res = client.Get("/api/usage.php", auth);
    micros.push_back(seconds_since(start) * 1e6);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "usage request failed\n");
      std::exit(1);
    }
  }
  std::sort(micros.begin(), micros.end());
  // Picks a sorted sample by a truncated index, so p50 of 2000 is sample 999.
  const auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  std::printf("/api/usage.php, %-22s p50 %7.0f us  p99 %7.0f us  max %7.0f us (%d requests)\n",
              label.c_str(), at(0.5), at(0.99), micros.back(), USAGE_REQUESTS);
  // The app's own client opens a connection per request, as the menu bar does.
  const auto start = Clock::now();
  // Each fetch_totals call is timed together with its own connection setup, so the mean is not
  // comparable with the keep-alive percentiles above.
  for (int i = 0; i < 200; ++i) fetch_totals("http://127.0.0.1:" + std::to_string(PORT), key);
  std::printf("  fetch_totals (new connection each): mean %.0f us\n", seconds_since(start) / 200 * 1e6);
}

// Each call gets its own account and prefix, so every event it posts is new to the server and no
// run is measured against duplicates.
void ingest_throughput(size_t clients, const std::string& key, const std::string& prefix) {
  // Bodies are made before the clock starts: the figure is the server's.
  std::vector<std::string> bodies;
  for (size_t first = 0; first < INGEST_EVENTS; first += CHUNK) {
    std::vector<UsageEvent> chunk;
    for (size_t i = first; i < first + CHUNK; ++i) chunk.push_back(bench_event(prefix, i));
    bodies.push_back(upload_body(chunk));
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", PORT);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(60);
      const httplib::Headers auth = {{"Authorization", "Bearer " + key}};
      // The shared counter hands out each body index once, so all bodies are posted exactly once
      // whatever the client count. Each thread overshoots the counter by one before it stops.
      for (size_t b; (b = next++) < bodies.size();) {
        const auto res = client.Post("/api/ingest.php", auth, bodies[b], "application/json");
        if (!res || res->status != 200) failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = seconds_since(start);
  // A failed request is reported, but the throughput line is still printed.
  if (failed) std::fprintf(stderr, "an ingest request failed\n");
  std::printf("ingest, %2zu client(s): %zu events in %.2f s = %.0f events/s\n", clients,
              INGEST_EVENTS, elapsed, static_cast<double>(INGEST_EVENTS) / elapsed);
}

}  // namespace

// Agent a works for developer a % 10, so each developer has 5 agents.
constexpr int LOAD_AGENTS = 50;
constexpr int LOAD_DEVELOPERS = 10;
// 10 developers × 6000 gives 60,000 distinct events in all.
constexpr size_t LOAD_HISTORY = 6000;  // events per developer

// Sorts a copy, so the caller's samples keep their order. Empty input gives 0; the index is
// truncated as in usage_latency.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

// The team's load against servers on `ports`, over `store` (opened here too,
// to make the accounts and check the totals). One table line.
void team_load(const std::string& label, Store& store, const std::vector<int>& ports) {
  std::vector<std::string> keys;
  std::vector<int64_t> expected_micros(LOAD_DEVELOPERS, 0);
  std::vector<std::vector<UsageEvent>> histories;
  for (int d = 0; d < LOAD_DEVELOPERS; ++d) {
    keys.push_back(make_account(store, "dev" + std::to_string(d)));
    histories.emplace_back();
    const std::string prefix = std::to_string(d) + "_";
    for (size_t i = 0; i < LOAD_HISTORY; ++i) {
      histories.back().push_back(bench_event(prefix, i));
      // Each event's cost is rounded to micro-dollars here, to be compared with the store's
      // cost_micros after the load.
      expected_micros[static_cast<size_t>(d)] += std::llround(histories.back().back().cost_usd * 1e6);
    }
  }
  // Agent a of developer d starts at a quarter chunk times a: its chunks of
  // 500 overlap those of the developer's other agents.
  std::vector<std::vector<std::string>> bodies(LOAD_AGENTS);
  size_t sent_events = 0;
  for (int a = 0; a < LOAD_AGENTS; ++a) {
    const auto& history = histories[static_cast<size_t>(a % LOAD_DEVELOPERS)];
    // The offset is (a / 10) × 125: 0, 125, 250, 375 or 500. Agent 23 (developer 3) sends
    // [250,750), [750,1250) and so on. Agent 40 starts at 500, so its bodies repeat those of agent
    // 0 from its second chunk on.
    for (size_t first = static_cast<size_t>(a / LOAD_DEVELOPERS) * CHUNK / 4; first < LOAD_HISTORY;
         first += CHUNK) {
      // Trims the last chunk at the history's end; agent 23's last one is [5750,6000).
      const size_t end = std::min(first + CHUNK, LOAD_HISTORY);
      bodies[static_cast<size_t>(a)].push_back(
          upload_body(std::span(history).subspan(first, end - first)));
      // Counts every event twice, so the events/s column includes replays.
      sent_events += 2 * (end - first);  // sent, then replayed
    }
  }
  std::atomic<bool> loading{true}, failed{false};
  std::vector<double> usage_micros;
  // Only this thread writes usage_micros; the main thread reads it only after joining the reader,
  // so no lock is needed.
  std::thread reader([&] {
    for (size_t i = 0; loading; ++i) {
      httplib::Client client("127.0.0.1", ports[i % ports.size()]);
      const auto start = Clock::now();
      const auto res = client.Get("/api/usage.php", {{"Authorization", "Bearer " + keys[i % keys.size()]}});
      usage_micros.push_back(seconds_since(start) * 1e6);
      if (!res || res->status != 200) failed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  std::vector<std::thread> agents;
  for (int a = 0; a < LOAD_AGENTS; ++a) {
    agents.emplace_back([&, a] {
      const httplib::Headers auth = {
          {"Authorization", "Bearer " + keys[static_cast<size_t>(a % LOAD_DEVELOPERS)]}};
      // Starting at a spreads agents over the servers, and the increment per copy sends a replay
      // to a different process than its original when there are several ports. Agent 4 with 3
      // ports sends to index 1, then 2.
      size_t request = static_cast<size_t>(a);
      for (const std::string& body : bodies[static_cast<size_t>(a)]) {
        for (int copy = 0; copy < 2; ++copy, ++request) {
          // Each request to the next server, with a new connection, as the app does.
          httplib::Client client("127.0.0.1", ports[request % ports.size()]);
          client.set_read_timeout(60);
          const auto res = client.Post("/api/ingest.php", auth, body, "application/json");
          if (!res || res->status != 200) failed = true;
        }
      }
    });
  }
  for (auto& agent : agents) agent.join();
  const double elapsed = seconds_since(start);
  // Cleared only after all agents are done, so the reader samples the whole load; its last request
  // may finish just after.
  loading = false;
  reader.join();
  bool exact = true;
  for (int d = 0; d < LOAD_DEVELOPERS; ++d) {
    const auto totals = store.totals(store.account_by_name("dev" + std::to_string(d))->id);
    // Holds only if each account ends with exactly 6000 events and the expected cost, that is, if
    // overlaps and replays each counted once.
    exact = exact && totals && totals->events == static_cast<int64_t>(LOAD_HISTORY) &&
            totals->cost_micros == expected_micros[static_cast<size_t>(d)];
  }
  // The events/s column counts every request's events, replays included; distinct/s counts the
  // 60,000. Latencies are printed in milliseconds.
  std::printf("| %-24s | %9.0f | %10.0f | %9.1f | %9.1f | %-5s |%s\n", label.c_str(),
              static_cast<double>(sent_events) / elapsed,
              static_cast<double>(LOAD_DEVELOPERS * LOAD_HISTORY) / elapsed,
              percentile(usage_micros, 0.5) / 1000, percentile(usage_micros, 0.99) / 1000,
              exact ? "yes" : "NO", failed ? " (a request failed)" : "");
}

// Signals every server first, then reaps each, so the processes shut down in parallel.
void stop_servers(const std::vector<pid_t>& servers) {
  for (const pid_t pid : servers) ::kill(pid, SIGTERM);
  for (const pid_t pid : servers) ::waitpid(pid, nullptr, 0);
}

int load_main() {
  char pattern[] = "/tmp/quellmark-load-bench-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  const std::string cluster = QUELLMARK_SOURCE_DIR "/scripts/pg-test-cluster.sh";
  const std::string state = (work / "cluster").string();
  if (std::system(("bash '" + cluster + "' start '" + state + "' durable").c_str()) != 0) return 1;
  std::ifstream state_file(state);
  std::string socket_dir;
  // The cluster script's state file holds the socket directory on its first line.
  std::getline(state_file, socket_dir);
  const std::string database = "postgresql:///postgres?host=" + socket_dir + "&user=postgres";
  std::printf("%d agents of %d developers, chunks of %zu, each sent twice; %zu distinct events\n",
              LOAD_AGENTS, LOAD_DEVELOPERS, CHUNK, LOAD_DEVELOPERS * LOAD_HISTORY);
  std::printf("| %-24s | %9s | %10s | %9s | %9s | %-5s |\n", "store, servers", "events/s",
              "distinct/s", "usage p50", "usage p99", "exact");
  std::printf("|--------------------------|-----------|------------|-----------|-----------|-------|\n");
  {
    std::ostringstream err;
    const auto store = open_postgres_store(database, err);
    if (!store) {
      std::fprintf(stderr, "%s", err.str().c_str());
      return 1;
    }
    std::vector<pid_t> servers;
    const std::vector<int> ports = {PORT, PORT + 1, PORT + 2};
    for (const int port : ports) servers.push_back(start_server("--database", database, port));
    team_load("PostgreSQL, 3 processes", *store, ports);
    stop_servers(servers);
  }
  {
    // This store is opened on work/quellmark.sqlite3 while the server gets work as --data;
    // team_load's accounts and totals checks need both to use that one file.
    const auto store = open_sqlite_store(work / "quellmark.sqlite3");
    const std::vector<pid_t> servers = {start_server("--data", work.string())};
    team_load("SQLite, 1 process", *store, {PORT});
    stop_servers(servers);
  }
  // Stops the cluster after both phases; the result is not checked.
  std::system(("bash '" + cluster + "' stop '" + state + "'").c_str());
  fs::remove_all(work);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "load") return load_main();
  // A non-numeric argument parses to 0, which leaves the big account empty.
  const size_t big = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  char pattern[] = "/tmp/quellmark-server-bench-XXXXXX";
  const fs::path data = ::mkdtemp(pattern);
  std::string small_key, big_key, ingest_keys[3];
  {
    // The block closes this store before the server is started on the same directory.
    auto store = open_sqlite_store(data / "quellmark.sqlite3");
    small_key = make_account(*store, "small");
    big_key = make_account(*store, "big");
    // One account per client count, so each ingest run starts on an empty account.
    for (int i = 0; i < 3; ++i) ingest_keys[i] = make_account(*store, std::string("ingest") + std::to_string(i));
    fill_directly(*store, "small", 10);
    fill_directly(*store, "big", big);
  }
  std::printf("store file: %.0f MiB\n",
              static_cast<double>(fs::file_size(data / "quellmark.sqlite3")) / (1 << 20));

  const pid_t server = start_server("--data", data.string());
  usage_latency("10 events", small_key);
  usage_latency(std::to_string(big) + " events", big_key);
  const size_t client_counts[] = {1, 8, 32};
  for (int i = 0; i < 3; ++i) {
    ingest_throughput(client_counts[i], ingest_keys[i], std::string("c") + std::to_string(i) + "_");
  }
  usage_latency("after ingest, big", big_key);
  // Read before kill and waitpid, while the server's /proc entry exists.
  std::printf("server peak memory (VmHWM):%s\n", peak_memory(server).c_str());
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(data);
  return 0;
}

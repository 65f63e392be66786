// quellmark-server under load, as a separate process on loopback:
//   ingest throughput with chunks of 500 events from 1, 8 and 32 clients,
//   latency of /api/usage.php for an account with 10 events and one with
//   10 million (filled straight through the store), and the server's peak
//   resident memory (VmHWM).
// server_bench [EVENTS_IN_BIG_ACCOUNT]   (default 10,000,000)

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "server/api_key.h"
#include "server/calendar.h"
#include "server/sqlite_store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PORT = 18931;
constexpr size_t CHUNK = 500;
constexpr size_t INGEST_EVENTS = 192'000;  // per client count
constexpr int USAGE_REQUESTS = 2000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

UsageEvent bench_event(const std::string& prefix, size_t i) {
  static const char* const MODELS[] = {"claude-opus-4-5", "claude-sonnet-4-5", "claude-haiku-4-5",
                                       "cursor"};
  const char* model = MODELS[i % 4];
  const bool cursor = i % 4 == 3;
  char when[32];
  // Spread over about three years of days and the hours of a day.
  std::snprintf(when, sizeof when, "20%02zu-%02zu-%02zuT%02zu:%02zu:00Z", 23 + i % 3,
                1 + i / 3 % 12, 1 + i / 36 % 28, i / 1008 % 24, i % 60);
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

std::string make_account(Store& store, const std::string& name) {
  const std::string key = *new_api_key();
  store.add_account({name, key_hash(key), "UTC", std::nullopt});
  return key;
}

void fill_directly(Store& store, const std::string& name, size_t count) {
  const int64_t account = store.account_by_name(name)->id;
  const auto start = Clock::now();
  std::vector<DatedEvent> batch;
  for (size_t i = 0; i < count; ++i) {
    UsageEvent event = bench_event("msg_", i);
    std::string day = *day_in_zone(event.occurred_at, "UTC");
    batch.push_back({std::move(event), std::move(day)});
    if (batch.size() == 5000 || i + 1 == count) {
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

pid_t start_server(const fs::path& data) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string listen = "127.0.0.1:" + std::to_string(PORT);
    ::execl(QUELLMARK_SERVER_BIN, QUELLMARK_SERVER_BIN, "serve", "--listen", listen.c_str(),
            "--data", data.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  httplib::Client client("127.0.0.1", PORT);
  for (int i = 0; i < 200 && !client.Get("/dashboard.php"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pid;
}

std::string peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "?";
}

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
  const auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  std::printf("/api/usage.php, %-22s p50 %7.0f us  p99 %7.0f us  max %7.0f us (%d requests)\n",
              label.c_str(), at(0.5), at(0.99), micros.back(), USAGE_REQUESTS);
  // The app's own client opens a connection per request, as the menu bar does.
  const auto start = Clock::now();
  for (int i = 0; i < 200; ++i) fetch_totals("http://127.0.0.1:" + std::to_string(PORT), key);
  std::printf("  fetch_totals (new connection each): mean %.0f us\n", seconds_since(start) / 200 * 1e6);
}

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
      for (size_t b; (b = next++) < bodies.size();) {
        const auto res = client.Post("/api/ingest.php", auth, bodies[b], "application/json");
        if (!res || res->status != 200) failed = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = seconds_since(start);
  if (failed) std::fprintf(stderr, "an ingest request failed\n");
  std::printf("ingest, %2zu client(s): %zu events in %.2f s = %.0f events/s\n", clients,
              INGEST_EVENTS, elapsed, static_cast<double>(INGEST_EVENTS) / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t big = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  char pattern[] = "/tmp/quellmark-server-bench-XXXXXX";
  const fs::path data = ::mkdtemp(pattern);
  std::string small_key, big_key, ingest_keys[3];
  {
    auto store = open_sqlite_store(data / "quellmark.sqlite3");
    small_key = make_account(*store, "small");
    big_key = make_account(*store, "big");
    for (int i = 0; i < 3; ++i) ingest_keys[i] = make_account(*store, std::string("ingest") + std::to_string(i));
    fill_directly(*store, "small", 10);
    fill_directly(*store, "big", big);
  }
  std::printf("store file: %.0f MiB\n",
              static_cast<double>(fs::file_size(data / "quellmark.sqlite3")) / (1 << 20));

  const pid_t server = start_server(data);
  usage_latency("10 events", small_key);
  usage_latency(std::to_string(big) + " events", big_key);
  const size_t client_counts[] = {1, 8, 32};
  for (int i = 0; i < 3; ++i) {
    ingest_throughput(client_counts[i], ingest_keys[i], std::string("c") + std::to_string(i) + "_");
  }
  usage_latency("after ingest, big", big_key);
  std::printf("server peak memory (VmHWM):%s\n", peak_memory(server).c_str());
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(data);
  return 0;
}

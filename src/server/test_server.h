#pragma once

// A real quellmark-server on a loopback port over a fresh store (SQLite
// unless told otherwise), for the server's tests.

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/backend.h"
#include "collect/usage_event.h"
#include "server/api_key.h"
#include "server/http_server.h"
#include "server/test_store.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

// 2025-12-15T12:00:00Z.
inline constexpr double TEST_NOW = 1'765'800'000.0;

class TestServer {
 public:
  explicit TestServer(StoreKind kind = StoreKind::sqlite)
      : location(kind, dir),
        store(location.open_store()),
        server(*store, clock),
        port(server.bind("127.0.0.1", 0).value_or(0)),
        _thread([this] { server.run(); }) {
    // The first answer shows the accept loop runs, so stop() will reach it.
    for (int attempt = 0; attempt < 1000 && !client().Get("/dashboard.php"); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TestServer() {
    server.stop();
    _thread.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    return client;
  }

  // Creates an account and returns its key.
  std::string add_account(const std::string& name, const std::string& zone = "UTC",
                          std::optional<int64_t> team = std::nullopt,
                          TeamRole role = TeamRole::member) {
    const std::string key = *new_api_key();
    store->add_account({name, key_hash(key), zone, team, role});
    return key;
  }

  httplib::Result post(const std::string& key, const std::string& body) const {
    return client().Post("/api/ingest.php", {{"Authorization", "Bearer " + key}}, body,
                         "application/json");
  }
  httplib::Result get(const std::string& path, const std::string& key) const {
    return client().Get(path, {{"Authorization", "Bearer " + key}});
  }
  // The JSON body of a GET answered 200, or null.
  nlohmann::json get_json(const std::string& path, const std::string& key) const {
    const auto res = get(path, key);
    if (!res || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  TempDir dir;
  StoreLocation location;
  FakeClock clock{TEST_NOW};
  std::unique_ptr<Store> store;
  HttpServer server;
  int port;

 private:
  std::thread _thread;
};

// A Claude Code event with the given key, tokens and time.
inline UsageEvent test_event(const std::string& key, int64_t input, int64_t output,
                             const std::string& occurred_at = "2025-12-15T10:00:00Z",
                             const std::string& source = "claude_code") {
  return {source, "session-1", "claude-sonnet-4-5", input, output, 0,
          round_cost(static_cast<double>(input) * 3e-06 + static_cast<double>(output) * 1.5e-05),
          source == "cursor" ? 1 : 0, key, occurred_at};
}

// The upload body of `events`, as the app writes it.
inline std::string ingest_body(std::span<const UsageEvent> events) { return upload_body(events); }

struct CommandResult {
  int status = -1;  // as pclose() gives it; 0 for a clean exit
  std::string output;
};

// Runs `command` through the shell and collects its standard output.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  while (const size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    result.output.append(buffer.data(), got);
  }
  result.status = ::pclose(pipe);
  return result;
}

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

// A real backend on 127.0.0.1 for tests, on a port of its own. It serves
// from construction until destruction, on a thread of its own, and records
// every GET and POST it receives (any path), in order of arrival, before it
// answers. Switches change its answers for the requests that follow them;
// all methods may be called from the test while requests are in flight.
//
// Default answers: "/api/ingest.php" 200 with {"ok": true}; "/api/usage.php"
// 200 with DEFAULT_TOTALS; any other path 404.
class BackendServer {
 public:
  enum class Transport {
    http,
    // https with a certificate made at start and signed by itself, which
    // no client that verifies certificates accepts.
    https_self_signed,
  };

  struct Request {
    std::string method;
    std::string path;
    std::string body;
    // Names as sent, plus the server library's own REMOTE_ADDR, REMOTE_PORT,
    // LOCAL_ADDR and LOCAL_PORT (a new REMOTE_PORT means a new connection).
    std::multimap<std::string, std::string> headers;

    // The value of header `name` (any case), or nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
  };

  static constexpr std::string_view INGEST_PATH = "/api/ingest.php";
  static constexpr std::string_view TOTALS_PATH = "/api/usage.php";
  static constexpr std::string_view DEFAULT_TOTALS =
      R"({"ok": true, "today": {"cost_usd": 1.25}, "totals": {"cost_usd": 42.5}})";

  explicit BackendServer(Transport transport = Transport::http);
  ~BackendServer();
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  // "http://127.0.0.1:<port>" (or "https://..."), without a trailing slash.
  std::string base_url() const;
  int port() const { return _port; }

  // Every ingest request answers `status`.
  void set_ingest_status(int status);
  // The `nth` ingest request (counting from 1, since construction) answers
  // `status`; this overrides set_ingest_status for that request alone.
  void set_ingest_status_of(size_t nth, int status);
  // The totals request answers `status` with `body` as "application/json".
  void set_totals_reply(int status, std::string body);
  // Every request waits `delay` before its answer is sent (the recording
  // happens before the wait). Destruction cuts the wait short.
  void set_stall(std::chrono::milliseconds delay);
  // Every request answers 302 with "Location" = `base` + its own path.
  void redirect_to(std::string base);

  // What has arrived so far, in order.
  std::vector<Request> requests() const;
  // Those of `requests()` whose path is `path`.
  std::vector<Request> requests_to(std::string_view path) const;
  // Every event of every ingest body received so far, in order (bodies that
  // are not a JSON object with an "events" array add nothing).
  std::vector<nlohmann::ordered_json> ingested_events() const;

 private:
  struct Reply {
    int status;
    std::string body;
    std::string location;
  };
  Reply record_and_choose(Request request);
  void stall_if_asked();

  std::string _scheme;
  std::unique_ptr<httplib::Server> _server;
  int _port = 0;
  std::thread _thread;

  mutable std::mutex _mutex;
  std::condition_variable _stopping_signal;
  bool _stopping = false;
  std::vector<Request> _requests;
  size_t _ingest_count = 0;
  int _ingest_status = 200;
  std::map<size_t, int> _ingest_status_of;
  int _totals_status = 200;
  std::string _totals_body{DEFAULT_TOTALS};
  std::chrono::milliseconds _stall{0};
  std::string _redirect_base;
};

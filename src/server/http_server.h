#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class Clock;
class Store;
namespace httplib {
class Server;
}  // namespace httplib

// Largest request body accepted; larger ones are answered 413.
inline constexpr size_t MAX_BODY_BYTES = 8 * 1024 * 1024;

// Most days the daily report covers.
inline constexpr int MAX_REPORT_DAYS = 366;

// A certificate chain and its private key, both PEM files.
struct TlsFiles {
  std::filesystem::path cert, key;
};

// The HTTP side of quellmark-server: the endpoints the app speaks
// ("/api/ingest.php", "/api/usage.php"), the dashboard's report
// ("/api/daily.php"), a team admin's team view ("/api/team.php") and the
// dashboard page itself, answered from a pool of
// threads over `store`. `store` and `clock` must outlive the server.
class HttpServer {
 public:
  // Plain HTTP, or HTTPS when `tls` is given.
  HttpServer(Store& store, const Clock& clock, const std::optional<TlsFiles>& tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // False when the TLS files could not be loaded.
  bool valid() const;
  // Binds to `host`:`port` (0 picks a free port). The bound port, or nullopt.
  std::optional<int> bind(const std::string& host, int port);
  // Answers requests until stop(); false when it could not listen.
  bool run();
  // Makes run() return; callable from any thread.
  void stop();

 private:
  struct Handlers;
  std::unique_ptr<httplib::Server> _http;
  std::unique_ptr<Handlers> _handlers;
};

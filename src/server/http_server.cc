#include "server/http_server.h"

#include <httplib.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "collect/clock.h"
#include "collect/json_text.h"
#include "server/api_key.h"
#include "server/calendar.h"
#include "server/dashboard_assets.h"
#include "server/ingest_body.h"
#include "server/store.h"

using nlohmann::ordered_json;

namespace {

// Each keep-alive connection holds a thread, so the pool is larger than the
// number of cores: many agents may upload at the same moment.
constexpr size_t THREADS = 64;
constexpr size_t MAX_SESSIONS_SHOWN = 10;
constexpr int DEFAULT_REPORT_DAYS = 90;

const char* const JSON_TYPE = "application/json";

double dollars(int64_t micros) { return static_cast<double>(micros) / 1e6; }

ordered_json totals_json(const SpendTotals& totals) {
  return {{"cost_usd", dollars(totals.cost_micros)},
          {"input_tokens", totals.input_tokens},
          {"output_tokens", totals.output_tokens},
          {"cache_tokens", totals.cache_tokens},
          {"events", totals.events}};
}

void reply(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(json_text(body), JSON_TYPE);
}

void reply_error(httplib::Response& res, int status, const std::string& error) {
  reply(res, status, {{"ok", false}, {"error", error}});
}

void add_security_headers(const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                 "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  if (req.path.starts_with("/api/")) res.set_header("Cache-Control", "no-store");
}

std::string error_text(int status) {
  switch (status) {
    case 404: return "no such page";
    case 413: return "body larger than " + std::to_string(MAX_BODY_BYTES) + " bytes";
    default: return "request refused";
  }
}

// The "days" parameter of the report, or nullopt when it is not a whole
// number from 1 to MAX_REPORT_DAYS.
std::optional<int> report_days(const httplib::Request& req) {
  if (!req.has_param("days")) return DEFAULT_REPORT_DAYS;
  const std::string text = req.get_param_value("days");
  int days = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (error != std::errc() || end != text.data() + text.size() || days < 1 ||
      days > MAX_REPORT_DAYS) {
    return std::nullopt;
  }
  return days;
}

ordered_json report_json(const DailyReport& report) {
  ordered_json days = ordered_json::array();
  for (const DaySourceSpend& row : report.days) {
    if (days.empty() || days.back()["day"] != row.day) {
      days.push_back({{"day", row.day}, {"cost_usd", 0.0}, {"by_source", ordered_json::object()}});
    }
    ordered_json& day = days.back();
    day["by_source"][row.source] = dollars(row.totals.cost_micros);
    day["cost_usd"] = day["cost_usd"].get<double>() + dollars(row.totals.cost_micros);
  }
  ordered_json models = ordered_json::array();
  for (const ModelSpend& row : report.models) {
    ordered_json entry = totals_json(row.totals);
    entry["model"] = row.model.empty() ? ordered_json(nullptr) : ordered_json(row.model);
    models.push_back(std::move(entry));
  }
  ordered_json sessions = ordered_json::array();
  for (const SessionSpend& row : report.sessions) {
    sessions.push_back({{"session_id", row.session_id},
                        {"source", row.source},
                        {"cost_usd", dollars(row.cost_micros)},
                        {"events", row.events},
                        {"last_day", row.last_day}});
  }
  return {{"days", days}, {"models", models}, {"sessions", sessions}};
}

}  // namespace

struct HttpServer::Handlers {
  Store& store;
  const Clock& clock;

  // The account whose key the request carries as a bearer token.
  std::optional<Account> account_of(const httplib::Request& req) const {
    constexpr std::string_view BEARER = "Bearer ";
    const std::string header = req.get_header_value("Authorization");
    if (!header.starts_with(BEARER) || header.size() == BEARER.size()) return std::nullopt;
    return store.account_by_key_hash(key_hash(std::string_view(header).substr(BEARER.size())));
  }

  void ingest(const httplib::Request& req, httplib::Response& res) const {
    const auto account = account_of(req);
    if (!account) return reply_error(res, 401, "missing or unknown API key");
    IngestBody body = parse_ingest_body(req.body);
    if (!body.error.empty()) return reply_error(res, 400, body.error);
    std::vector<DatedEvent> dated;
    dated.reserve(body.events.size());
    const std::string today = day_at(clock.now(), account->time_zone);
    for (UsageEvent& event : body.events) {
      // A time we cannot read still is usage: it counts on the day it arrived.
      std::string day = day_in_zone(event.occurred_at, account->time_zone).value_or(today);
      dated.push_back({std::move(event), std::move(day)});
    }
    const auto stored = store.ingest(account->id, dated);
    if (!stored) return reply_error(res, 500, "the events could not be stored");
    reply(res, 200, {{"ok", true}, {"stored", *stored}});
  }

  void usage(const httplib::Request& req, httplib::Response& res) const {
    const auto account = account_of(req);
    if (!account) return reply_error(res, 401, "missing or unknown API key");
    const std::string today = day_at(clock.now(), account->time_zone);
    const auto today_totals = store.day_totals(account->id, today);
    const auto all_totals = store.totals(account->id);
    if (!today_totals || !all_totals) return reply_error(res, 500, "the totals could not be read");
    reply(res, 200,
          {{"ok", true}, {"today", totals_json(*today_totals)}, {"totals", totals_json(*all_totals)}});
  }

  void daily(const httplib::Request& req, httplib::Response& res) const {
    const auto account = account_of(req);
    if (!account) return reply_error(res, 401, "missing or unknown API key");
    const auto days = report_days(req);
    if (!days) {
      return reply_error(res, 400, "days must be a whole number from 1 to " +
                                       std::to_string(MAX_REPORT_DAYS));
    }
    const std::string today = day_at(clock.now(), account->time_zone);
    const std::string first_day = days_before(today, *days - 1);
    const auto report = store.daily(account->id, first_day, MAX_SESSIONS_SHOWN);
    if (!report) return reply_error(res, 500, "the report could not be read");
    ordered_json body = {{"ok", true},
                         {"time_zone", account->time_zone},
                         {"today", today},
                         {"first_day", first_day}};
    body.update(report_json(*report));
    reply(res, 200, body);
  }
};

HttpServer::HttpServer(Store& store, const Clock& clock, const std::optional<TlsFiles>& tls)
    : _handlers(std::make_unique<Handlers>(Handlers{store, clock})) {
  if (tls) {
    _http = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
  } else {
    _http = std::make_unique<httplib::Server>();
  }
  _http->new_task_queue = [] { return new httplib::ThreadPool(THREADS); };
  _http->set_payload_max_length(MAX_BODY_BYTES);
  _http->set_keep_alive_max_count(1000);
  // Headers and body go out in separate writes; without this, delayed ACKs
  // hold every keep-alive answer back by tens of milliseconds.
  _http->set_tcp_nodelay(true);
  _http->set_post_routing_handler(add_security_headers);
  _http->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    reply_error(res, res.status, error_text(res.status));
  });
  Handlers& h = *_handlers;
  _http->Post("/api/ingest.php", [&h](const auto& req, auto& res) { h.ingest(req, res); });
  _http->Get("/api/usage.php", [&h](const auto& req, auto& res) { h.usage(req, res); });
  _http->Get("/api/daily.php", [&h](const auto& req, auto& res) { h.daily(req, res); });
  const auto page = [](std::string_view body, const char* type) {
    return [body, type](const httplib::Request&, httplib::Response& res) {
      res.set_content(body.data(), body.size(), type);
    };
  };
  _http->Get("/dashboard.php", page(DASHBOARD_HTML, "text/html; charset=utf-8"));
  _http->Get("/dashboard.js", page(DASHBOARD_JS, "text/javascript; charset=utf-8"));
  _http->Get("/dashboard.css", page(DASHBOARD_CSS, "text/css; charset=utf-8"));
  // Browsers ask for an icon by themselves; "none" keeps a 404 off the console.
  _http->Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
}

HttpServer::~HttpServer() = default;

bool HttpServer::valid() const { return _http->is_valid(); }

std::optional<int> HttpServer::bind(const std::string& host, int port) {
  if (port == 0) {
    const int bound = _http->bind_to_any_port(host);
    return bound > 0 ? std::optional(bound) : std::nullopt;
  }
  return _http->bind_to_port(host, port) ? std::optional(port) : std::nullopt;
}

bool HttpServer::run() { return _http->listen_after_bind(); }

void HttpServer::stop() { _http->stop(); }

/*
 * Serves the app's JSON API and the dashboard's static files over cpp-httplib, plain or with TLS.
 * Each API handler first turns the request's bearer key into an account, works out "today" from
 * the clock in that account's time zone, reads or writes the Store, and answers with ordered_json
 * so members keep a fixed order. Every refusal goes through reply_error as {"ok": false, "error":
 * ...}; errors httplib raises itself, such as 404 or 413, get the same shape from the error
 * handler, and a post-routing handler adds the security headers to the answers. The routes capture
 * a reference to one Handlers object owned by `_handlers`, which holds references to the store and
 * the clock, so both must outlive the server.
 */
#include "server/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>
#include <vector>

#include "collect/clock.h"
#include "collect/json_text.h"
#include "server/aggregate_changes.h"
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
// Cap on the sessions one report lists; the team view also cuts its merged session list to this
// many.
constexpr size_t MAX_SESSIONS_SHOWN = 10;
// Days reported when a request carries no "days" parameter.
constexpr int DEFAULT_REPORT_DAYS = 90;

const char* const JSON_TYPE = "application/json";

// Stored money is integer micro-dollars; 1'500'000 becomes 1.5.
double dollars(int64_t micros) { return static_cast<double>(micros) / 1e6; }

// The one shape for spend used by usage, report rows, sources and models, so clients read the same
// member names everywhere.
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
  // Only API answers are marked no-store, since they carry an account's spend; the dashboard's own
  // files stay cacheable.
  if (req.path.starts_with("/api/")) res.set_header("Cache-Control", "no-store");
}

// Bodies for errors httplib produces itself; the 413 comes from the payload limit set in the
// constructor.
std::string error_text(int status) {
  switch (status) {
    case 404: return "no such page";
    case 413: return "body larger than " + std::to_string(MAX_BODY_BYTES) + " bytes";
    default: return "request refused";
  }
}

// How far back a report reaches: a number of days up to today, or all.
struct ReportRange {
  // A positive count covers that many calendar days ending with today, so 1 means today only.
  int days = DEFAULT_REPORT_DAYS;  // 0 for all
  // The first day reported for an account whose today is `today`; "" for all.
  std::string first_day(const std::string& today) const {
    // With days 7 and today "2025-12-15" this yields "2025-12-09", the first of the seven days; ""
    // asks the store for every day.
    return days == 0 ? "" : days_before(today, days - 1);
  }
};

// The "days" parameter of a report ("all" or a whole number from 1 to
// MAX_REPORT_DAYS), or nullopt when it is neither.
std::optional<ReportRange> report_range(const httplib::Request& req) {
  // An absent parameter is not an error: it gives the 90-day default.
  if (!req.has_param("days")) return ReportRange{};
  const std::string text = req.get_param_value("days");
  if (text == "all") return ReportRange{0};
  int days = 0;
  // from_chars accepts plain decimal digits with an optional leading '-', so "x" fails, "9e1"
  // stops early at 'e' and fails the end check, and "-3" or "0" fall below 1; "All" differs from
  // "all" and ends up here as a failure too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (error != std::errc() || end != text.data() + text.size() || days < 1 ||
      days > MAX_REPORT_DAYS) {
    return std::nullopt;
  }
  return ReportRange{days};
}

// One message for both report endpoints, built once with the current limit.
const std::string RANGE_ERROR =
    "days must be \"all\" or a whole number from 1 to " + std::to_string(MAX_REPORT_DAYS);

ordered_json model_json(const ModelSpend& row) {
  ordered_json entry = totals_json(row.totals);
  // Events without a model are grouped under an empty name, which the JSON shows as null.
  entry["model"] = row.model.empty() ? ordered_json(nullptr) : ordered_json(row.model);
  return entry;
}

ordered_json session_json(const SessionSpend& row) {
  return {{"session_id", row.session_id},
          {"source", row.source},
          {"cost_usd", dollars(row.cost_micros)},
          {"events", row.events},
          {"last_day", row.last_day}};
}

// Spend per source over the report's days, highest first.
ordered_json sources_json(const std::vector<DaySourceSpend>& days) {
  // std::map gathers each source once, in name order; the stable sort by cost, highest first, then
  // keeps name order among equal costs.
  std::map<std::string, SpendTotals> by_source;
  for (const DaySourceSpend& row : days) by_source[row.source] += row.totals;
  std::vector<std::pair<std::string, SpendTotals>> sorted(by_source.begin(), by_source.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second.cost_micros > b.second.cost_micros;
  });
  ordered_json sources = ordered_json::array();
  for (const auto& [source, totals] : sorted) {
    ordered_json entry = {{"source", source}};
    entry.update(totals_json(totals));
    sources.push_back(std::move(entry));
  }
  return sources;
}

// "rows" lists one entry per day and source; "days" folds those into one entry per day. The
// folding starts a new day only when the day differs from the last one added, so it relies on
// report.days listing all rows of one day next to each other; for example 2025-12-13 claude_code
// 4.5 and cursor 1.5 become one day of 6.0.
ordered_json report_json(const DailyReport& report) {
  ordered_json rows = ordered_json::array();
  for (const DaySourceSpend& row : report.days) {
    ordered_json entry = {{"day", row.day}, {"source", row.source}};
    entry.update(totals_json(row.totals));
    rows.push_back(std::move(entry));
  }
  ordered_json days = ordered_json::array();
  for (const DaySourceSpend& row : report.days) {
    if (days.empty() || days.back()["day"] != row.day) {
      days.push_back({{"day", row.day}, {"cost_usd", 0.0}, {"by_source", ordered_json::object()}});
    }
    ordered_json& day = days.back();
    day["by_source"][row.source] = dollars(row.totals.cost_micros);
    // Day totals are summed in dollars, as doubles, from the per-source amounts.
    day["cost_usd"] = day["cost_usd"].get<double>() + dollars(row.totals.cost_micros);
  }
  ordered_json models = ordered_json::array();
  for (const ModelSpend& row : report.models) models.push_back(model_json(row));
  ordered_json sessions = ordered_json::array();
  for (const SessionSpend& row : report.sessions) sessions.push_back(session_json(row));
  return {{"days", days}, {"rows", rows}, {"sources", sources_json(report.days)},
          {"models", models}, {"sessions", sessions}};
}

// The team view, gathered member by member.
class TeamView {
 public:
  // Reads three things per member: the last 30 days, all-time totals and the report over the asked
  // range, all on the member's own today. If any read fails nothing is added and false is
  // returned, and team() then answers 500 rather than a partial view.
  bool add(Store& store, const Account& member, const ReportRange& range,
           const std::string& today) {
    const auto last_30 = store.daily(member.id, days_before(today, 29), 0);
    const auto total = store.totals(member.id);
    const auto report = store.daily(member.id, range.first_day(today), MAX_SESSIONS_SHOWN);
    if (!last_30 || !total || !report) return false;
    // Sums the cost of rows on or after `first`; days are compared as strings, which orders
    // "YYYY-MM-DD" dates correctly, and "" takes every row passed in.
    const auto since = [&](const std::vector<DaySourceSpend>& days, const std::string& first) {
      int64_t micros = 0;
      for (const DaySourceSpend& row : days) micros += row.day >= first ? row.totals.cost_micros : 0;
      return dollars(micros);
    };
    _members.push_back({{"name", member.name},
                        {"admin", member.role == TeamRole::admin},
                        {"today", since(last_30->days, today)},
                        {"last_7_days", since(last_30->days, days_before(today, 6))},
                        {"last_30_days", since(last_30->days, "")},
                        {"total", dollars(total->cost_micros)},
                        {"range", since(report->days, "")}});
    // The range's rows from every member feed the team's sources; models merge by name across
    // members, and each session keeps its member's name for the list.
    _days.insert(_days.end(), report->days.begin(), report->days.end());
    for (const ModelSpend& model : report->models) _models[model.model] += model.totals;
    for (const SessionSpend& session : report->sessions) _sessions.emplace_back(member.name, session);
    return true;
  }

  // Models go highest cost first, ties in name order from the map. Sessions from all members are
  // sorted together and cut to MAX_SESSIONS_SHOWN, so each member's top sessions compete for the
  // team's top ten.
  ordered_json json() {
    std::vector<ModelSpend> models;
    for (const auto& [model, totals] : _models) models.push_back({model, totals});
    std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) {
      return a.totals.cost_micros > b.totals.cost_micros;
    });
    ordered_json model_rows = ordered_json::array();
    for (const ModelSpend& model : models) model_rows.push_back(model_json(model));
    std::stable_sort(_sessions.begin(), _sessions.end(), [](const auto& a, const auto& b) {
      return a.second.cost_micros > b.second.cost_micros;
    });
    if (_sessions.size() > MAX_SESSIONS_SHOWN) _sessions.resize(MAX_SESSIONS_SHOWN);
    ordered_json sessions = ordered_json::array();
    for (const auto& [member, session] : _sessions) {
      ordered_json entry = {{"member", member}};
      entry.update(session_json(session));
      sessions.push_back(std::move(entry));
    }
    return {{"ok", true}, {"members", _members}, {"sources", sources_json(_days)},
            {"models", model_rows}, {"sessions", sessions}};
  }

 private:
  ordered_json _members = ordered_json::array();
  std::vector<DaySourceSpend> _days;
  std::map<std::string, SpendTotals> _models;
  std::vector<std::pair<std::string, SessionSpend>> _sessions;
};

}  // namespace

// The route handlers, kept apart so the header need not know httplib's request types.
struct HttpServer::Handlers {
  Store& store;
  const Clock& clock;

  // The account whose key the request carries as a bearer token.
  std::optional<Account> account_of(const httplib::Request& req) const {
    // The scheme must be exactly "Bearer " with a non-empty key after it; "Bearer " alone, "Basic
    // ..." or a bare key all give nullopt without a store lookup.
    constexpr std::string_view BEARER = "Bearer ";
    const std::string header = req.get_header_value("Authorization");
    if (!header.starts_with(BEARER) || header.size() == BEARER.size()) return std::nullopt;
    // Only the key's hash reaches the store; an unknown or revoked key finds no account.
    return store.account_by_key_hash(key_hash(std::string_view(header).substr(BEARER.size())));
  }

  void ingest(const httplib::Request& req, httplib::Response& res) const {
    const auto account = account_of(req);
    // The key is checked before the body is parsed, so a request without a valid key learns
    // nothing about its body.
    if (!account) return reply_error(res, 401, "missing or unknown API key");
    IngestBody body = parse_ingest_body(req.body);
    // A body with any fault is refused whole and nothing of it reaches the store.
    if (!body.error.empty()) return reply_error(res, 400, body.error);
    std::vector<DatedEvent> dated;
    dated.reserve(body.events.size());
    // Read once, so every undated event of one request lands on the same day.
    const std::string today = day_at(clock.now(), account->time_zone);
    for (UsageEvent& event : body.events) {
      // A time we cannot read still is usage: it counts on the day it arrived.
      std::string day = day_in_zone(event.occurred_at, account->time_zone).value_or(today);
      dated.push_back({std::move(event), std::move(day)});
    }
    // The store decides what is new; the reply's "stored" count is 0 for a batch it already holds.
    const auto stored = store.ingest(account->id, dated);
    if (!stored) return reply_error(res, 500, "the events could not be stored");
    reply(res, 200, {{"ok", true}, {"stored", *stored}});
  }

  void usage(const httplib::Request& req, httplib::Response& res) const {
    const auto account = account_of(req);
    if (!account) return reply_error(res, 401, "missing or unknown API key");
    const std::string today = day_at(clock.now(), account->time_zone);
    // Both sums must be read, or the answer is 500 rather than half a reply.
    const auto today_totals = store.day_totals(account->id, today);
    const auto all_totals = store.totals(account->id);
    if (!today_totals || !all_totals) return reply_error(res, 500, "the totals could not be read");
    reply(res, 200,
          {{"ok", true}, {"today", totals_json(*today_totals)}, {"totals", totals_json(*all_totals)}});
  }

  void daily(const httplib::Request& req, httplib::Response& res) const {
    const auto account = account_of(req);
    if (!account) return reply_error(res, 401, "missing or unknown API key");
    const auto range = report_range(req);
    // A bad "days" value is a 400 before the store is touched.
    if (!range) return reply_error(res, 400, RANGE_ERROR);
    const std::string today = day_at(clock.now(), account->time_zone);
    const std::string first_day = range->first_day(today);
    const auto report = store.daily(account->id, first_day, MAX_SESSIONS_SHOWN);
    if (!report) return reply_error(res, 500, "the report could not be read");
    ordered_json body = {
        {"ok", true},
        {"account", account->name},
        {"team_admin", account->team_id && account->role == TeamRole::admin},
        {"time_zone", account->time_zone},
        {"today", today},
        // For all time, the report begins on the first day with spend.
        {"first_day", first_day.empty() && !report->days.empty() ? report->days.front().day
                      : first_day.empty()                        ? today
                                                                 : first_day}};
    body.update(report_json(*report));
    reply(res, 200, body);
  }

  // The team view, for a team admin's key: every member's spend today, over
  // 7 and 30 days, in total and over the range asked for, and over that
  // range the team's spend by source and model and its costliest sessions.
  // Each member's days are in their own time zone.
  void team(const httplib::Request& req, httplib::Response& res) const {
    const auto account = account_of(req);
    if (!account) return reply_error(res, 401, "missing or unknown API key");
    // A member's key, or an admin role without a team, is refused with 403 rather than 401: the
    // key itself is valid.
    if (!account->team_id || account->role != TeamRole::admin) {
      return reply_error(res, 403, "only a team admin's key opens the team view");
    }
    const auto range = report_range(req);
    if (!range) return reply_error(res, 400, RANGE_ERROR);
    const auto members = store.team_members(*account->team_id);
    if (!members) return reply_error(res, 500, "the team could not be read");
    TeamView view;
    for (const Account& member : *members) {
      // Each member's today comes from their own time zone, read from the clock for each member in
      // turn.
      if (!view.add(store, member, *range, day_at(clock.now(), member.time_zone))) {
        return reply_error(res, 500, "the team could not be read");
      }
    }
    reply(res, 200, view.json());
  }
};

HttpServer::HttpServer(Store& store, const Clock& clock, const std::optional<TlsFiles>& tls)
    : _handlers(std::make_unique<Handlers>(Handlers{store, clock})) {
  if (tls) {
    // The certificate and key are loaded here; a failure shows later through valid().
    _http = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
  } else {
    _http = std::make_unique<httplib::Server>();
  }
  // httplib calls this to build its worker pool, here of THREADS threads.
  _http->new_task_queue = [] { return new httplib::ThreadPool(THREADS); };
  // Bodies over this size are refused by httplib with 413 and reach no handler.
  _http->set_payload_max_length(MAX_BODY_BYTES);
  _http->set_keep_alive_max_count(1000);
  // Headers and body go out in separate writes; without this, delayed ACKs
  // hold every keep-alive answer back by tens of milliseconds.
  _http->set_tcp_nodelay(true);
  _http->set_post_routing_handler(add_security_headers);
  // Handlers that refuse a request have already written a JSON body, so those are kept; only
  // httplib's own empty error answers get one here.
  _http->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    reply_error(res, res.status, error_text(res.status));
  });
  // The lambdas hold a reference to the Handlers object, which `_handlers` keeps alive for the
  // server's whole life.
  Handlers& h = *_handlers;
  _http->Post("/api/ingest.php", [&h](const auto& req, auto& res) { h.ingest(req, res); });
  _http->Get("/api/usage.php", [&h](const auto& req, auto& res) { h.usage(req, res); });
  _http->Get("/api/daily.php", [&h](const auto& req, auto& res) { h.daily(req, res); });
  _http->Get("/api/team.php", [&h](const auto& req, auto& res) { h.team(req, res); });
  // Builds a handler that answers with one fixed asset; the body is held as a string_view, so the
  // asset's bytes must stay alive while the server runs.
  const auto page = [](std::string_view body, const char* type) {
    return [body, type](const httplib::Request&, httplib::Response& res) {
      res.set_content(body.data(), body.size(), type);
    };
  };
  _http->Get("/dashboard.php", page(DASHBOARD_HTML, "text/html; charset=utf-8"));
  _http->Get("/dashboard.js", page(DASHBOARD_JS, "text/javascript; charset=utf-8"));
  _http->Get("/dashboard.css", page(DASHBOARD_CSS, "text/css; charset=utf-8"));
  _http->Get("/uplot.js", page(UPLOT_IIFE_MIN_JS, "text/javascript; charset=utf-8"));
  _http->Get("/uplot.css", page(UPLOT_MIN_CSS, "text/css; charset=utf-8"));
  // Browsers ask for an icon by themselves; "none" keeps a 404 off the console.
  _http->Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
}

HttpServer::~HttpServer() = default;

bool HttpServer::valid() const { return _http->is_valid(); }

// Port 0 lets httplib pick a free port and report it; a result of 0 or less means the bind failed.
std::optional<int> HttpServer::bind(const std::string& host, int port) {
  if (port == 0) {
    const int bound = _http->bind_to_any_port(host);
    return bound > 0 ? std::optional(bound) : std::nullopt;
  }
  return _http->bind_to_port(host, port) ? std::optional(port) : std::nullopt;
}

// Blocks on the socket bound by bind() until stop() is called.
bool HttpServer::run() { return _http->listen_after_bind(); }

void HttpServer::stop() { _http->stop(); }

#include "sync/quel_app.h"

#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>

#include "backend/backend.h"
#include "collect/clock.h"
#include "config/saved_totals.h"

namespace {

const char* const NO_KEY = "Status: set your API key \u2192";
const char* const READ_ERROR = "Status: read error";
const char* const OFFLINE = "Status: offline (will retry)";
const char* const KEY_SAVED = "Status: key saved";

std::string string_member(const Config& cfg, const char* key) {
  const auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// JSON's idea of "true-like": true, a non-zero number, a non-empty text,
// array or object.
bool true_like(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0;
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !value.empty();
    default: return false;
  }
}

// `cfg` with `backend` when it names none; kept in memory until the next save.
Config with_backend(Config cfg, std::string_view backend) {
  if (!cfg.contains("backend")) cfg["backend"] = backend;
  return cfg;
}

}  // namespace

std::string money(double amount) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", amount);
  return text;
}

std::string status_title(double today_usd) { return "quel $" + money(today_usd); }

std::string saved_status_title(const std::filesystem::path& home, const Clock& clock) {
  const std::optional<SavedTotals> saved = load_totals(home);
  const bool from_today =
      saved && clock.local_day(saved->fetched_at) == clock.local_day(clock.now());
  return status_title(from_today ? saved->today_usd : 0);
}

std::string trim(std::string_view text) {
  const auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

QuelApp::QuelApp(std::filesystem::path home, StatusView& view, const Clock& clock,
                 std::string_view default_backend, const std::filesystem::path& xdg_config_home)
    : _home(std::move(home)),
      _view(view),
      _clock(clock),
      _cfg(with_backend(load_config(_home), default_backend)),
      _collector(_cfg, _home, _clock, xdg_config_home) {}

std::string QuelApp::backend() const {
  std::string base = string_member(_cfg, "backend");
  return base.empty() ? std::string(DEFAULT_BACKEND) : base;
}

std::string QuelApp::api_key() const { return string_member(_cfg, "api_key"); }

void QuelApp::show_title(std::string text) {
  _title = std::move(text);
  _view.set_title(_title);
}

void QuelApp::show(MenuText entry, std::string text) {
  std::string& field = entry == MenuText::today   ? _item_today
                       : entry == MenuText::total ? _item_total
                                                  : _item_state;
  field = std::move(text);
  _view.set_menu_text(entry, field);
}

bool QuelApp::poll() {
  const std::string key = api_key();
  if (key.empty()) {
    show(MenuText::state, NO_KEY);
    return false;
  }
  const std::string base = backend();

  std::vector<UsageEvent> events;
  try {
    events = _collector.claude_events();
    std::vector<UsageEvent> cursor = _collector.cursor_events();
    events.insert(events.end(), std::make_move_iterator(cursor.begin()),
                  std::make_move_iterator(cursor.end()));
  } catch (const std::exception&) {
    _collector.discard_staged();
    show(MenuText::state, READ_ERROR);
    return false;
  }

  // A key that would break out of its header line is never sent.
  if (!api_key_fits_header(key)) {
    _collector.discard_staged();
    show(MenuText::state, OFFLINE);
    return false;
  }

  const bool uploaded = post_events(base, key, events);
  if (uploaded) {
    // A failed save is retried by the next commit: the positions in memory
    // have moved and the backend already holds the events.
    _collector.commit();
    if (!events.empty()) _maybe_notify(events);
  } else {
    // Read the same usage again next time rather than lose it.
    _collector.discard_staged();
  }

  const bool refreshed = refresh_from_totals(base, key);
  if (!uploaded) {
    show(MenuText::state, OFFLINE);
  } else if (refreshed) {
    show(MenuText::state, "Status: synced " + _clock.local_hhmm(_clock.now()));
  }
  return uploaded;
}

bool QuelApp::refresh_from_totals(const std::string& base, const std::string& key) {
  const std::optional<UsageTotals> totals = fetch_totals(base, key);
  if (!totals || !totals->is_object() || !true_like(totals->value("ok", nlohmann::json()))) {
    return false;
  }
  const double today = totals_cost(*totals, "today");
  const double total = totals_cost(*totals, "totals");
  // Other programs show these without asking the backend; a failed save
  // only leaves them the previous totals until the next fetch.
  save_totals({.fetched_at = _clock.now(), .today_usd = today, .total_usd = total}, _home);
  _view.set_today_spend(today);
  show_title(status_title(today));
  show(MenuText::today, "Today: $" + money(today));
  show(MenuText::total, "All-time: $" + money(total));
  return true;
}

void QuelApp::_maybe_notify(const std::vector<UsageEvent>& events) {
  const double now = _clock.now();
  if (now - _last_notify < NOTIFY_COOLDOWN) return;
  _last_notify = now;
  double cost = 0;
  for (const UsageEvent& event : events) cost += event.cost_usd;
  _view.notify("quellmark", "AI active",
               "This batch cost ~$" + money(cost) + ". Click to open your dashboard.");
}

std::string QuelApp::dashboard_url() const {
  std::string url = endpoint_url(backend(), "/dashboard.php");
  if (const std::string key = api_key(); !key.empty()) url += "#key=" + key;
  return url;
}

bool QuelApp::save_api_key(std::string_view text) {
  _cfg["api_key"] = trim(text);
  const bool saved = save_config(_cfg, _home);
  show(MenuText::state, KEY_SAVED);
  return saved;
}

#include "sync/quel_app.h"

#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "backend/backend.h"
#include "collect/clock.h"
#include "config/data_dir_lock.h"
#include "config/saved_totals.h"

namespace {

const char* const NO_KEY = "Status: set your API key \u2192";
const char* const READ_ERROR = "Status: read error";
const char* const OFFLINE = "Status: offline (will retry)";
const char* const KEY_SAVED = "Status: key saved";
const char* const ANOTHER_SYNCS = "Status: another quellmark is syncing";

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

// Hands the heap's free pages back to the system when a poll ends: a first
// sync reads a whole history, and a program that then idles all day should
// not keep that peak resident. glibc keeps freed memory otherwise.
struct FreePagesGivenBack {
  FreePagesGivenBack() = default;
  FreePagesGivenBack(const FreePagesGivenBack&) = delete;
  FreePagesGivenBack& operator=(const FreePagesGivenBack&) = delete;
  ~FreePagesGivenBack() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }
};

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
                 std::string_view default_backend, PollTimeouts timeouts,
                 const std::filesystem::path& xdg_config_home,
                 const std::filesystem::path& codex_home)
    : _home(std::move(home)),
      _view(view),
      _clock(clock),
      _default_backend(default_backend),
      _timeouts(timeouts),
      _cfg(with_backend(load_config(_home), default_backend)),
      _config_stamp(file_stamp(config_path(_home))),
      _collector(_cfg, _home, _clock, xdg_config_home, codex_home),
      _outbox(_home) {}

void QuelApp::adopt_changes_on_disk() {
  if (const std::optional<FileStamp> stamp = file_stamp(config_path(_home));
      stamp != _config_stamp) {
    _config_stamp = stamp;
    // A file that is gone, broken or empty holds nothing to adopt: the next
    // save writes ours again.
    if (Config saved = load_config(_home); !saved.empty()) {
      _cfg = with_backend(std::move(saved), _default_backend);
      _collector.reload_positions();
    }
  }
  _outbox.reload_if_changed();
}

void QuelApp::commit_positions() {
  // A failed save is retried by the next commit: the positions in memory
  // have moved, and what they cover is in the outbox or with the backend.
  _collector.commit();
  _config_stamp = file_stamp(config_path(_home));
}

bool QuelApp::collect(std::vector<UsageEvent>& events) {
  try {
    events = _collector.claude_events();
    const auto append = [&events](std::vector<UsageEvent> more) {
      events.insert(events.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
    };
    append(_collector.cursor_events());
    for (const auto& source : _collector.sources()) append(source->read());
    return true;
  } catch (const std::exception&) {
    _collector.discard_staged();
    show(MenuText::state, READ_ERROR);
    return false;
  }
}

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
  // A price file we ignore is told where the user looks for the state.
  if (entry == MenuText::state && !_collector.price_problem().empty()) {
    field += " (" + _collector.price_problem() + ")";
  }
  _view.set_menu_text(entry, field);
}

bool QuelApp::poll() {
  const FreePagesGivenBack give_back_at_end;
  const std::optional<DataDirLock> lock = DataDirLock::take(_home, DataDirLock::Wait::no);
  if (!lock) {
    show(MenuText::state, ANOTHER_SYNCS);
    return false;
  }
  adopt_changes_on_disk();
  _collector.refresh_prices();
  const std::string key = api_key();
  if (key.empty()) {
    show(MenuText::state, NO_KEY);
    return false;
  }
  const std::string base = backend();

  std::vector<UsageEvent> events;
  // A full outbox pauses reading: the usage waits in the logs meanwhile.
  if (!_outbox.full() && !collect(events)) return false;

  // A key that would break out of its header line is never sent.
  if (!api_key_fits_header(key)) {
    _collector.discard_staged();
    show(MenuText::state, OFFLINE);
    return false;
  }

  // What was read is on disk in the outbox before the positions move past
  // it: neither a failed upload nor a crash makes us read it again.
  const bool kept = _outbox.add(std::move(events));
  if (kept) commit_positions();
  Outbox::Sent sent = _outbox.send(base, key, _timeouts.upload);
  if (!kept) {
    // The outbox could not be written: the positions move only past what
    // the backend took, else the same usage is read again next time.
    if (sent.all_accepted) {
      commit_positions();
    } else {
      _collector.discard_staged();
    }
  }
  if (sent.all_accepted && !sent.accepted.empty()) _maybe_notify(sent.accepted);

  const bool refreshed = refresh_from_totals(base, key);
  if (!sent.all_accepted) {
    show(MenuText::state, OFFLINE);
  } else if (refreshed) {
    show(MenuText::state, "Status: synced " + _clock.local_hhmm(_clock.now()));
  }
  return sent.all_accepted;
}

bool QuelApp::refresh_from_totals(const std::string& base, const std::string& key) {
  const std::optional<UsageTotals> totals = fetch_totals(base, key, _timeouts.totals);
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
  const std::optional<DataDirLock> lock = DataDirLock::take(_home, DataDirLock::Wait::yes);
  adopt_changes_on_disk();
  _cfg["api_key"] = trim(text);
  const bool saved = save_config(_cfg, _home);
  _config_stamp = file_stamp(config_path(_home));
  show(MenuText::state, KEY_SAVED);
  return saved;
}

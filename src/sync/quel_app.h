#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "collect/collector.h"
#include "collect/usage_event.h"
#include "config/config.h"
#include "sync/status_view.h"

class Clock;

// Seconds between scheduled polls.
inline constexpr int POLL_SECONDS = 30;
// Seconds after start of the one-shot first poll.
inline constexpr int FIRST_POLL_SECONDS = 2;
// Seconds that must pass between two notifications.
inline constexpr double NOTIFY_COOLDOWN = 600;

// The status item's text for today's spend: "quel $" and "%.2f" of it.
std::string status_title(double today_usd);

// The application's core, free of any toolkit: it owns the configuration and
// the Collector, runs the poll, decides on notifications and keeps the four
// display texts, which it also writes to `view` whenever they change.
// `view` and `clock` are borrowed and must outlive the QuelApp.
class QuelApp {
 public:
  // Loads the configuration under `home` and gives it `default_backend` in
  // memory when it names none (it reaches the file with the next save).
  // `xdg_config_home` is handed to the Collector.
  QuelApp(std::filesystem::path home, StatusView& view, const Clock& clock,
          std::string_view default_backend, const std::filesystem::path& xdg_config_home = {});

  // One sync cycle: collect, upload, commit, notify, fetch totals, refresh
  // the texts. Returns whether the upload succeeded (an empty batch counts);
  // false without a key or after a read error.
  bool poll();

  // Posts a notification for `events` unless one was posted less than
  // NOTIFY_COOLDOWN seconds ago.
  void _maybe_notify(const std::vector<UsageEvent>& events);

  // The dashboard page, with "#key=" and the key when one is set.
  std::string dashboard_url() const;

  // Stores `text` without surrounding whitespace as the API key, saves the
  // configuration and shows "Status: key saved". Returns the save's result.
  bool save_api_key(std::string_view text);

  const std::string& title() const { return _title; }
  const std::string& item_today() const { return _item_today; }
  const std::string& item_total() const { return _item_total; }
  const std::string& item_state() const { return _item_state; }
  Config& cfg() { return _cfg; }
  const Config& cfg() const { return _cfg; }

 private:
  std::string backend() const;
  std::string api_key() const;
  void show_title(std::string text);
  void show(MenuText entry, std::string text);
  bool refresh_from_totals(const std::string& backend, const std::string& key);

  std::filesystem::path _home;
  StatusView& _view;
  const Clock& _clock;
  Config _cfg;
  Collector _collector;
  double _last_notify = 0;

  std::string _title = status_title(0);
  std::string _item_today = "Today: $0.00";
  std::string _item_total = "All-time: $0.00";
  std::string _item_state = "Status: starting\u2026";
};

// The status item's text from the totals saved under `home` by the last
// successful fetch, without touching the network: the text of zero spend
// when none were saved or they were saved on an earlier local day than
// `clock`'s today, whose spend they do not tell.
std::string saved_status_title(const std::filesystem::path& home, const Clock& clock);

// "%.2f" of `amount`: two decimals, rounded on the double's exact value.
std::string money(double amount);

// `text` without leading and trailing whitespace.
std::string trim(std::string_view text);

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "collect/collector.h"
#include "collect/usage_event.h"
#include "config/atomic_file.h"
#include "config/config.h"
#include "sync/outbox.h"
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

// The limits of the two exchanges of a poll.
struct PollTimeouts {
  ExchangeTimeouts upload = UPLOAD_TIMEOUTS;
  ExchangeTimeouts totals = TOTALS_TIMEOUTS;
};

// The application's core, free of any toolkit: it owns the configuration and
// the Collector, runs the poll, decides on notifications and keeps the four
// display texts, which it also writes to `view` whenever they change.
// `view` and `clock` are borrowed and must outlive the QuelApp. One thread
// uses it at a time.
//
// Programs on the same home take turns: a poll and a key save hold the data
// directory's lock, and begin by adopting what another program wrote to the
// configuration and the outbox since this one last looked.
class QuelApp {
 public:
  // Loads the configuration and the outbox under `home` and gives the
  // configuration `default_backend` in memory when it names none (it reaches
  // the file with the next save). `xdg_config_home` and `codex_home` are
  // handed to the Collector.
  QuelApp(std::filesystem::path home, StatusView& view, const Clock& clock,
          std::string_view default_backend, PollTimeouts timeouts = {},
          const std::filesystem::path& xdg_config_home = {},
          const std::filesystem::path& codex_home = {});

  // One sync cycle: collect what is new into the outbox, commit the read
  // positions, upload the outbox, notify, fetch totals, refresh the texts.
  // Returns whether everything the outbox held was accepted (an empty batch
  // counts); false without a key, after a read error, or when another
  // program holds the data directory (the poll is skipped then).
  bool poll();

  // Posts a notification for `events` unless one was posted less than
  // NOTIFY_COOLDOWN seconds ago.
  void _maybe_notify(const std::vector<UsageEvent>& events);

  // The dashboard page, with "#key=" and the key when one is set.
  std::string dashboard_url() const;

  // Stores `text` without surrounding whitespace as the API key, saves the
  // configuration and shows "Status: key saved". Waits while another program
  // holds the data directory. Returns the save's result.
  bool save_api_key(std::string_view text);

  const std::string& title() const { return _title; }
  const std::string& item_today() const { return _item_today; }
  const std::string& item_total() const { return _item_total; }
  const std::string& item_state() const { return _item_state; }
  Config& cfg() { return _cfg; }
  const Config& cfg() const { return _cfg; }
  // The configured API key; empty when none is set.
  std::string api_key() const;

 private:
  std::string backend() const;
  void show_title(std::string text);
  void show(MenuText entry, std::string text);
  bool refresh_from_totals(const std::string& backend, const std::string& key);
  // Takes up what another program saved since this one last read or wrote.
  void adopt_changes_on_disk();
  // Commits the read positions and notes the configuration file so written.
  void commit_positions();
  // Collects what is new; false after a read error (shown, staging dropped).
  bool collect(std::vector<UsageEvent>& events);

  std::filesystem::path _home;
  StatusView& _view;
  const Clock& _clock;
  std::string _default_backend;
  PollTimeouts _timeouts;
  Config _cfg;
  std::optional<FileStamp> _config_stamp;  // of the file as last read or written
  Collector _collector;
  Outbox _outbox;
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

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/poll_worker.h"
#include "shell/toolkit.h"
#include "sync/quel_app.h"
#include "sync/status_view.h"

class Clock;

// The status-bar program: the status item and its menu, the poll timers, the
// API-key dialog, the dashboard opener and notification clicks, over a
// Toolkit. It owns the core QuelApp and shows what the core writes.
// `toolkit` and `clock` are borrowed and must outlive the QuelShell.
//
// The core works on a thread of its own (a PollWorker): polls and key saves
// run there, one at a time, and what they show is posted to the toolkit's
// thread, where everything else of the shell runs. The menu therefore answers
// while a poll waits on the network.
class QuelShell : private StatusView {
 public:
  // Loads the configuration (through the core), builds the menu and starts
  // the two timers: the first poll after FIRST_POLL_SECONDS, then one every
  // POLL_SECONDS.
  QuelShell(Toolkit& toolkit, std::filesystem::path home, const Clock& clock,
            std::string_view default_backend, const std::filesystem::path& xdg_config_home = {},
            const std::filesystem::path& codex_home = {});

  // Starts one sync cycle ("Sync now", the timers) on the worker; nothing
  // when one runs already or while the key dialog is open.
  void poll();
  // The one-shot start-up timer: stops `sender`, then polls.
  void _first_poll(TimerId sender);
  // Opens the dashboard address in the browser.
  void open_dashboard();
  // The key dialog: on Save, stores the trimmed text as the key and polls,
  // right after the poll that runs, if one does; on Cancel, nothing. Ignored
  // while the dialog is already open.
  void set_api_key();
  // A click on one of our notifications: opens the dashboard.
  void on_notification();

  // Whether a poll or a key save runs or waits on the worker.
  bool busy() const { return _worker.busy(); }

  // The core; only while the shell is not busy.
  const QuelApp& core() const { return _core; }

 private:
  void set_title(const std::string& text) override;
  void set_today_spend(double today_usd) override;
  void set_menu_text(MenuText entry, const std::string& text) override;
  void notify(const std::string& title, const std::string& subtitle,
              const std::string& message) override;
  void build_menu();
  // On the toolkit's thread: the menu's texts as last shown, in the tooltip.
  void show_tooltip();
  // On the worker: hands the key and the dashboard address, as the core now
  // has them, to the toolkit's thread.
  void publish_settings();

  Toolkit& _toolkit;
  QuelApp _core;
  MenuEntry _item_today = 0;
  MenuEntry _item_total = 0;
  MenuEntry _item_state = 0;
  TimerId _timer = 0;
  bool _dialog_open = false;
  // The menu's texts as last shown, which the tooltip repeats (toolkit thread).
  std::string _today_text, _total_text, _state_text;
  // The toolkit thread's copies of the core's key and dashboard address.
  std::string _api_key;
  std::string _dashboard_url;
  PollWorker _worker;  // last: its jobs use everything above
};

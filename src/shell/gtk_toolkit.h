#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/toolkit.h"

class PanelItem;

// The Toolkit on Linux desktops: GTK 3 for the menu and the dialog,
// libayatana-appindicator for the status item (exported to the panel over
// the StatusNotifierItem protocol), libnotify for notifications, and the
// GLib main loop for timers. gtk_init must have succeeded before it is made.
// The bus name of the panel's status-bar host, which status items register with.
inline constexpr const char* STATUS_NOTIFIER_WATCHER = "org.kde.StatusNotifierWatcher";

class GtkToolkit : public Toolkit {
 public:
  // `icon_dir` holds the status item's icon "quellmark.svg".
  explicit GtkToolkit(const std::filesystem::path& icon_dir);
  ~GtkToolkit() override;
  GtkToolkit(const GtkToolkit&) = delete;
  GtkToolkit& operator=(const GtkToolkit&) = delete;

  void set_status_text(const std::string& text) override;
  void set_icon_text(const std::string& text) override;
  void set_tooltip(const std::string& text) override;
  MenuEntry add_entry(const std::string& title, Action action) override;
  void add_separator() override;
  void set_entry_title(MenuEntry entry, const std::string& title) override;
  TimerId start_timer(int seconds, TimerHandler handler) override;
  void stop_timer(TimerId timer) override;
  TextInputResult run_text_input(const TextInput& input) override;
  void notify(const std::string& title, const std::string& subtitle,
              const std::string& message) override;
  void on_notification_click(Action handler) override;
  void open_address(const std::string& address) override;
  void run_on_main(Action action) override;
  void quit() override;
  void run() override;

 private:
  struct Native;
  struct Timer;

  // Runs the actions posted so far, on the main loop.
  static int run_posted(void* self);

  std::unique_ptr<Native> _native;
  std::unique_ptr<PanelItem> _panel_item;
  std::vector<std::unique_ptr<Action>> _actions;  // one per entry that has one
  std::map<TimerId, unsigned> _timer_sources;     // running timers' GLib sources
  TimerId _next_timer = 0;
  Action _notification_click;
  std::filesystem::path _icon_file;

  // What other threads posted for the main loop, and the idle source that
  // will run it (0 when none is pending); guarded by `_posted_mutex`.
  std::mutex _posted_mutex;
  std::deque<Action> _posted;
  unsigned _posted_source = 0;
};

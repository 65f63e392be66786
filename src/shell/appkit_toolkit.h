#pragma once

#include <memory>
#include <string>

#include "shell/handler_table.h"
#include "shell/toolkit.h"

// The Toolkit on macOS: an NSStatusItem in the menu bar with its NSMenu, a
// modal NSAlert for text input, UNUserNotificationCenter for notifications,
// NSWorkspace for addresses, and the main run loop for timers. The program
// has no Dock icon. Made on the main thread, before run(), and used only
// there, but for run_on_main. quit() ends the process through NSApplication's
// terminate:, as a Mac program ends, so run() does not return.
class AppKitToolkit : public Toolkit {
 public:
  AppKitToolkit();
  ~AppKitToolkit() override;
  AppKitToolkit(const AppKitToolkit&) = delete;
  AppKitToolkit& operator=(const AppKitToolkit&) = delete;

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
  void quit() override;
  void run() override;
  // Callable from any thread: `action` runs on the main thread, through the
  // main dispatch queue, after the handler running there returns, in the
  // order posted; one still waiting when the toolkit is destroyed is dropped.
  void run_on_main(Action action) override;

  // A click on a menu entry, as the menu reports it.
  void _entry_clicked(MenuEntry entry);
  // A click on one of our notifications, as the notification centre reports it.
  void _notification_clicked();

 private:
  struct Native;

  std::unique_ptr<Native> _native;
  HandlerTable<> _entry_actions;  // by MenuEntry; empty for display-only entries
  HandlerTable<TimerId> _timer_handlers;
  Action _notification_click;
  // Cleared by the destructor; read, like it, on the main thread only.
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

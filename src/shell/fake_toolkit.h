#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/toolkit.h"

// The toolkit double of the shell's tests: records what the shell shows and
// lets a test click entries, fire timers, answer the dialog and click a
// notification. The thread that makes it is its main thread: any other call
// than run_on_main from another thread fails the test. Posted actions wait
// until the test runs them with run_posted, as a main loop would.
class FakeToolkit : public Toolkit {
 public:
  struct Entry {
    bool separator = false;
    std::string title;
    Action action;
    std::vector<std::string> titles;  // every title shown, in order
  };
  struct Timer {
    int seconds = 0;
    TimerHandler handler;
    bool stopped = false;
  };
  struct Notification {
    std::string title, subtitle, message;
  };

  void set_status_text(const std::string& text) override {
    on_main_thread();
    status_text = text;
  }
  void set_icon_text(const std::string& text) override {
    on_main_thread();
    icon_texts.push_back(text);
  }
  void set_tooltip(const std::string& text) override {
    on_main_thread();
    tooltip = text;
  }
  MenuEntry add_entry(const std::string& title, Action action) override;
  void add_separator() override;
  void set_entry_title(MenuEntry entry, const std::string& title) override;
  TimerId start_timer(int seconds, TimerHandler handler) override;
  void stop_timer(TimerId timer) override {
    on_main_thread();
    timers.at(timer).stopped = true;
  }
  TextInputResult run_text_input(const TextInput& input) override;
  void notify(const std::string& title, const std::string& subtitle,
              const std::string& message) override {
    on_main_thread();
    notifications.push_back({title, subtitle, message});
  }
  void on_notification_click(Action handler) override {
    on_main_thread();
    notification_click = std::move(handler);
  }
  void open_address(const std::string& address) override {
    on_main_thread();
    opened.push_back(address);
  }
  void run_on_main(Action action) override;
  void quit() override {
    on_main_thread();
    ++quit_calls;
  }
  void run() override {}

  // Runs the actions posted so far, in order, on the calling thread.
  void run_posted();

  // Runs the action of the entry titled `title`; fails the test when there is
  // none or it has no action.
  void click(const std::string& title);
  // Runs a timer's handler once, as its interval passing would.
  void fire(TimerId timer);
  // The entry titled `title` now, or nullptr.
  const Entry* find(const std::string& title) const;

  std::string status_text;
  std::vector<std::string> icon_texts;  // every icon text set, in order
  std::string tooltip;
  std::vector<Entry> entries;
  std::vector<Timer> timers;
  std::vector<Notification> notifications;
  Action notification_click;
  std::vector<std::string> opened;
  int quit_calls = 0;

  // The dialog: what was asked, and the answer the next ones give. While a
  // dialog is "open", `while_open` runs, to click what a user could click.
  std::vector<TextInput> dialogs;
  TextInputResult dialog_answer;
  Action while_open;

 private:
  // Fails the test when called from another thread than the main one.
  void on_main_thread() const;

  const std::thread::id _main_thread = std::this_thread::get_id();
  std::mutex _posted_mutex;
  std::deque<Action> _posted;
};

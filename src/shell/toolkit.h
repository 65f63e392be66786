#pragma once

#include <functional>
#include <string>

// What the status-bar program needs from the platform's desktop toolkit, free
// of any toolkit type, so that each platform implements it once (GTK on
// Linux) and the shell is tested against a double. Every call and every
// handler runs on the one main thread, except run_on_main, which any thread
// may call.

// A menu entry, as handed out by add_entry; valid for the toolkit's life.
using MenuEntry = int;
// A running timer, as handed out by start_timer.
using TimerId = int;

// The modal text-input window.
struct TextInput {
  std::string title;
  std::string message;
  std::string default_text;
  std::string accept_label;
  std::string cancel_label;
  // The single-line field, in points (pixels where the platform has no points).
  int field_width = 0;
  int field_height = 0;
  // The field shows placeholders instead of its contents, prefilled or typed.
  bool masked = false;
};

struct TextInputResult {
  bool accepted = false;
  std::string text;
};

class Toolkit {
 public:
  using Action = std::function<void()>;
  using TimerHandler = std::function<void(TimerId)>;

  virtual ~Toolkit() = default;

  // The text of the status item in the menu bar.
  virtual void set_status_text(const std::string& text) = 0;
  // Today's spend in short ("$12"), for panels that show the status item
  // only as an icon and leave its text out; "" for the plain icon. Panels
  // that show the text keep the plain icon.
  virtual void set_icon_text(const std::string& text) = 0;
  // What hovering over the status item shows; may hold several lines.
  virtual void set_tooltip(const std::string& text) = 0;

  // Appends an entry to the status item's menu. An entry without an action is
  // display-only: shown greyed out, never activated. An action never runs
  // inside the call that delivered the click, so it may open a modal window.
  virtual MenuEntry add_entry(const std::string& title, Action action) = 0;
  virtual void add_separator() = 0;
  virtual void set_entry_title(MenuEntry entry, const std::string& title) = 0;

  // Calls `handler` with the timer's id every `seconds` until stop_timer.
  virtual TimerId start_timer(int seconds, TimerHandler handler) = 0;
  virtual void stop_timer(TimerId timer) = 0;

  // Shows the modal window and waits until it is closed.
  virtual TextInputResult run_text_input(const TextInput& input) = 0;

  // Posts a user notification; a click on one of ours calls the handler
  // registered with on_notification_click.
  virtual void notify(const std::string& title, const std::string& subtitle,
                      const std::string& message) = 0;
  virtual void on_notification_click(Action handler) = 0;

  // Opens `address` in the user's browser without waiting; a failure to
  // start the browser is not reported.
  virtual void open_address(const std::string& address) = 0;

  // Runs `action` on the main thread, from its event loop, after the handler
  // running there returns; actions posted by one thread run in the order
  // posted. Callable from any thread: the way work done elsewhere reaches
  // the toolkit. Actions still waiting when the toolkit is destroyed are
  // dropped unrun.
  virtual void run_on_main(Action action) = 0;

  // Ends run() as soon as the current handler returns; a modal window that
  // is open is closed as cancelled.
  virtual void quit() = 0;
  // Runs the event loop until quit().
  virtual void run() = 0;
};

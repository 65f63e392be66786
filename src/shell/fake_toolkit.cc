/*
 * Records the shell's toolkit calls in public fields for tests to inspect, and lets tests click
 * entries and fire timers by hand. Each call except run_on_main checks that it runs on the thread
 * that built the fake. Posted actions queue under a mutex until run_posted drains them on that
 * thread.
 */
#include "shell/fake_toolkit.h"

#include <gtest/gtest.h>

void FakeToolkit::on_main_thread() const {
  EXPECT_EQ(std::this_thread::get_id(), _main_thread)
      << "the toolkit was called from another thread";
}

void FakeToolkit::run_on_main(Action action) {
  const std::lock_guard lock(_posted_mutex);
  _posted.push_back(std::move(action));
}

void FakeToolkit::run_posted() {
  on_main_thread();
  std::deque<Action> actions;
  {
    const std::lock_guard lock(_posted_mutex);
    // The queue is swapped out under the lock and run unlocked, so an action may post again;
    // whatever it posts waits for the next run_posted.
    actions.swap(_posted);
  }
  for (const Action& action : actions) action();
}

MenuEntry FakeToolkit::add_entry(const std::string& title, Action action) {
  on_main_thread();
  entries.push_back(
      {.separator = false, .title = title, .action = std::move(action), .titles = {title}});
  // Separators take an index too, so add_entry, add_separator, add_entry return 0 and then 2.
  return static_cast<MenuEntry>(entries.size() - 1);
}

void FakeToolkit::add_separator() {
  on_main_thread();
  entries.push_back({.separator = true, .title = "", .action = nullptr, .titles = {}});
}

void FakeToolkit::set_entry_title(MenuEntry entry, const std::string& title) {
  on_main_thread();
  Entry& shown = entries.at(static_cast<size_t>(entry));
  shown.title = title;
  shown.titles.push_back(title);
}

TimerId FakeToolkit::start_timer(int seconds, TimerHandler handler) {
  on_main_thread();
  timers.push_back({.seconds = seconds, .handler = std::move(handler), .stopped = false});
  return static_cast<TimerId>(timers.size() - 1);
}

TextInputResult FakeToolkit::run_text_input(const TextInput& input) {
  on_main_thread();
  dialogs.push_back(input);
  if (while_open) while_open();
  return dialog_answer;
}

const FakeToolkit::Entry* FakeToolkit::find(const std::string& title) const {
  for (const Entry& entry : entries) {
    // The first non-separator entry whose current title matches wins.
    if (!entry.separator && entry.title == title) return &entry;
  }
  return nullptr;
}

void FakeToolkit::click(const std::string& title) {
  const Entry* entry = find(title);
  ASSERT_NE(entry, nullptr) << title;
  ASSERT_TRUE(entry->action) << title;
  entry->action();
}

void FakeToolkit::fire(TimerId timer) {
  const Timer& running = timers.at(static_cast<size_t>(timer));
  // On failure ASSERT_ returns from this function, so a stopped timer's handler never runs.
  ASSERT_FALSE(running.stopped) << "timer " << timer << " fired after it was stopped";
  running.handler(timer);
}

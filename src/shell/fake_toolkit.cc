#include "shell/fake_toolkit.h"

#include <gtest/gtest.h>

MenuEntry FakeToolkit::add_entry(const std::string& title, Action action) {
  entries.push_back(
      {.separator = false, .title = title, .action = std::move(action), .titles = {title}});
  return static_cast<MenuEntry>(entries.size() - 1);
}

void FakeToolkit::add_separator() {
  entries.push_back({.separator = true, .title = "", .action = nullptr, .titles = {}});
}

void FakeToolkit::set_entry_title(MenuEntry entry, const std::string& title) {
  Entry& shown = entries.at(static_cast<size_t>(entry));
  shown.title = title;
  shown.titles.push_back(title);
}

TimerId FakeToolkit::start_timer(int seconds, TimerHandler handler) {
  timers.push_back({.seconds = seconds, .handler = std::move(handler), .stopped = false});
  return static_cast<TimerId>(timers.size() - 1);
}

TextInputResult FakeToolkit::run_text_input(const TextInput& input) {
  dialogs.push_back(input);
  if (while_open) while_open();
  return dialog_answer;
}

const FakeToolkit::Entry* FakeToolkit::find(const std::string& title) const {
  for (const Entry& entry : entries) {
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
  ASSERT_FALSE(running.stopped) << "timer " << timer << " fired after it was stopped";
  running.handler(timer);
}

#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

#include "sync/status_view.h"

// The headless front end: the same core and schedule as the status-bar
// program, with every change of a text and every notification printed as
// one line.

// Prints each text when it differs from what that entry showed before.
class PrintingView : public StatusView {
 public:
  explicit PrintingView(std::ostream& out) : _out(out) {}
  void set_title(const std::string& text) override;
  // The printed title carries the amount already.
  void set_today_spend(double) override {}
  void set_menu_text(MenuText entry, const std::string& text) override;
  void notify(const std::string& title, const std::string& subtitle,
              const std::string& message) override;
  // Prints `text` unless it is the line printed last.
  void print_last(const std::string& text);

 private:
  void print_if_changed(std::string& shown, const std::string& text);
  void print(const std::string& line);

  std::ostream& _out;
  std::string _title = "quel $0.00";
  std::string _today = "Today: $0.00";
  std::string _total = "All-time: $0.00";
  std::string _state;
  std::string _last_line;
};

// Runs the agent with `args` (without the program name) for the user whose
// home directory is `home` and whose $XDG_CONFIG_HOME is `xdg_config_home`
// (empty when unset). `codex_home` is Codex CLI's folder; empty for
// "<home>/.codex". Returns the exit status: for --once, 0 when the upload
// succeeded.
// --today prints the status item's text from the last saved totals only.
int run_agent(int argc, const char* const* argv, const std::filesystem::path& home,
              std::istream& in, std::ostream& out, std::ostream& err,
              const std::filesystem::path& xdg_config_home = {},
              const std::filesystem::path& codex_home = {});

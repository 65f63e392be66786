/*
 * Runs the headless agent. run_agent accepts at most one option and answers --help and --version
 * itself. For --today it prints the saved status title without building the app. For every other
 * mode it builds a QuelApp that reports through a PrintingView: --set-key reads one line and saves
 * it, --once polls once and turns the result into the exit status, and no option polls on a fixed
 * schedule forever. PrintingView keeps the text each entry last showed and the last line it
 * printed, so a repeated text is printed only once.
 */
#include "agent/agent.h"

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "backend/backend.h"
#include "collect/clock.h"
#include "sync/quel_app.h"

namespace {

// Printed to the output by --help and to the error stream after every refused option, where the
// exit status is 2.
const char* const USAGE =
    "Usage: quellmark-agent [--once | --set-key | --today | --help | --version]\n"
    "\n"
    "Uploads the Claude Code, Cursor, Codex CLI and Gemini CLI usage found\n"
    "under $HOME (and $CODEX_HOME) to your quellmark account, without a\n"
    "desktop: 2 seconds after start, then every 30 seconds. Every change of\n"
    "the status texts is printed as one line.\n"
    "\n"
    "  --once     run one sync and exit: 0 when the upload succeeded\n"
    "  --set-key  read the API key from standard input and save it\n"
    "  --today    print today's spend as the status bar shows it, from the\n"
    "             totals saved by the last sync (no network; for panels)\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

// Hides what is typed while the key is read from a terminal.
class EchoOff {
 public:
  // _active is true only when tcgetattr succeeds, as it does for a terminal. For a pipe or file it
  // is false, and then neither the constructor nor the destructor touches the settings.
  EchoOff() : _active(::tcgetattr(STDIN_FILENO, &_saved) == 0) {
    if (!_active) return;
    termios quiet = _saved;
    // Only ECHO is cleared, so line input stays on and getline still returns on Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  // Puts back the settings saved at construction on every way out of the enclosing scope.
  ~EchoOff() {
    if (_active) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &_saved);
  }
  // Copying is deleted so the saved settings are restored exactly once.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios _saved{};
  bool _active;
};

// The prompt and hidden echo are used only when the stream is the real standard input and that
// input is a terminal. Tests pass a string stream, which is read silently. Only the first line is
// taken as the key.
int set_key(QuelApp& app, std::istream& in, std::ostream& out, std::ostream& err) {
  const bool from_terminal = &in == &std::cin && ::isatty(STDIN_FILENO);
  if (from_terminal) err << "API key: " << std::flush;
  std::string key;
  if (from_terminal) {
    // The guard's scope holds only the getline, so echo is back on before the newline is written.
    EchoOff echo_off;
    std::getline(in, key);
    // Stands in for the Enter that was not echoed, so later output starts on a fresh line.
    err << "\n";
  } else {
    std::getline(in, key);
  }
  // A failed save exits with 1 and prints no state.
  if (!app.save_api_key(key)) {
    err << "Could not save the configuration file\n";
    return 1;
  }
  out << app.item_state() << std::endl;
  return 0;
}

// Deadlines are counted from one steady_clock start, so a slow poll does not push later polls
// back. With the 2 and 30 seconds the usage text gives, polls run at 2, 30, 60 and 90 seconds. If
// a poll overruns a deadline, sleep_until returns at once.
[[noreturn]] void run_forever(QuelApp& app) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  std::this_thread::sleep_until(start + seconds(FIRST_POLL_SECONDS));
  app.poll();
  for (auto next = start + seconds(POLL_SECONDS);; next += seconds(POLL_SECONDS)) {
    std::this_thread::sleep_until(next);
    app.poll();
  }
}

}  // namespace

// Records the line so that print_last can skip printing the same text twice in a row.
void PrintingView::print(const std::string& line) {
  _last_line = line;
  _out << line << std::endl;
}

// `shown` is the field of one entry. Its starting values in the header make the zero-dollar
// start-up texts print nothing.
void PrintingView::print_if_changed(std::string& shown, const std::string& text) {
  if (shown == text) return;
  shown = text;
  print(text);
}

// Compares with the last line printed by any entry. After a poll has already printed the status
// through set_menu_text, this prints nothing.
void PrintingView::print_last(const std::string& text) {
  if (text != _last_line) print(text);
}

void PrintingView::set_title(const std::string& text) { print_if_changed(_title, text); }

// Every entry other than today and total goes to _state.
void PrintingView::set_menu_text(MenuText entry, const std::string& text) {
  print_if_changed(entry == MenuText::today   ? _today
                   : entry == MenuText::total ? _total
                                              : _state,
                   text);
}

// Notifications are never deduplicated; the three parts are joined with ": ".
void PrintingView::notify(const std::string& title, const std::string& subtitle,
                          const std::string& message) {
  print(title + ": " + subtitle + ": " + message);
}

int run_agent(int argc, const char* const* argv, const std::filesystem::path& home,
              std::istream& in, std::ostream& out, std::ostream& err,
              const std::filesystem::path& xdg_config_home,
              const std::filesystem::path& codex_home) {
  // argc counts options only, without the program name, so argv[0] is the single option; it is
  // empty when there is none.
  const std::string_view mode = argc > 0 ? argv[0] : "";
  const auto refuse = [&err](const std::string& problem) {
    err << "quellmark-agent: " << problem << "\n" << USAGE;
    return 2;
  };
  // Refused before any option acts, so "--once --help" exits with 2 and prints no help.
  if (argc > 1) return refuse("one option at most");
  if (mode == "--help") {
    out << USAGE;
    return 0;
  }
  if (mode == "--version") {
    out << "quellmark-agent " << QUELLMARK_VERSION << "\n";
    return 0;
  }
  if (argc == 1 && mode != "--once" && mode != "--set-key" && mode != "--today") {
    return refuse("unknown option '" + std::string(mode) + "'");
  }
  SystemClock clock;
  // No view or app is built, so this mode makes no request and needs no key.
  if (mode == "--today") {
    out << saved_status_title(home, clock) << std::endl;
    return 0;
  }
  PrintingView view(out);
  QuelApp app(home, view, clock, DEFAULT_BACKEND, {}, xdg_config_home, codex_home);
  if (mode == "--set-key") return set_key(app, in, out, err);
  if (mode == "--once") {
    const bool uploaded = app.poll();
    // The final status is printed only if the poll did not just print it.
    view.print_last(app.item_state());
    return uploaded ? 0 : 1;
  }
  // Shows the status before the first poll; run_forever never returns.
  view.print_last(app.item_state());
  run_forever(app);
}

// Prints what a poll costs while the backend cannot be reached, next to an
// idle poll (backend up, nothing new) and to what an offline poll cost when a
// failed upload was read again from the logs at every poll: a full read of
// the history. The history is made with gen-claude-logs in a temporary
// folder that is removed at the end (`--size 1G --sessions 3000` by default;
// QUELLMARK_SHARED_TOOLS overrides where the generator is looked for), or
// given with `--history HOME` (generated before, and kept; its
// ~/.quellmark is replaced).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "collect/clock.h"
#include "collect/collector.h"
#include "config/config.h"
#include "sync/outbox.h"
#include "sync/quel_app.h"
#include "testing/backend_server.h"

namespace fs = std::filesystem;

namespace {

constexpr int ROUNDS = 3;
// Nothing listens there: every upload is refused at once.
const char* const UNREACHABLE = "http://127.0.0.1:1";

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The least processor time of `rounds` runs of `run`.
double cpu_of(const std::function<void()>& run, int rounds = ROUNDS) {
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const double begin = cpu_seconds();
    run();
    best = std::min(best, cpu_seconds() - begin);
  }
  return best;
}

class QuietView : public StatusView {
 public:
  void set_title(const std::string&) override {}
  void set_menu_text(MenuText, const std::string&) override {}
  void notify(const std::string&, const std::string&, const std::string&) override {}
};

std::string generator() {
  const char* tools = std::getenv("QUELLMARK_SHARED_TOOLS");
  return std::string(tools && *tools ? tools : QUELLMARK_SHARED_TOOLS) + "/gen-claude-logs";
}

uintmax_t bytes_below(const fs::path& dir) {
  uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

void point_at(const fs::path& home, const std::string& backend) {
  Config cfg = load_config(home);
  cfg["backend"] = backend;
  cfg["api_key"] = "bench-key";
  save_config(cfg, home);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string size = "1G", sessions = "3000", history;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--size") size = argv[i + 1];
    if (std::string(argv[i]) == "--sessions") sessions = argv[i + 1];
    if (std::string(argv[i]) == "--history") history = argv[i + 1];
  }
  fs::path home = history;
  if (history.empty()) {
    std::string pattern = (fs::temp_directory_path() / "quellmark-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    home = pattern;
    const std::string command = generator() + " --quiet --home '" + home.string() + "' --size " +
                                size + " --sessions " + sessions;
    if (std::system(command.c_str()) != 0) {
      std::printf("gen-claude-logs failed\n");
      return 1;
    }
  }
  fs::remove_all(app_dir(home));
  const double mb = static_cast<double>(bytes_below(home / ".claude/projects")) / 1e6;

  const double reread = cpu_of([&] {
    Config cfg = Config::object();
    SystemClock clock;
    Collector fresh(cfg, home, clock);
    fresh.claude_events();
  });

  point_at(home, UNREACHABLE);
  SystemClock clock;
  QuietView view;
  QuelApp app(home, view, clock, DEFAULT_BACKEND);
  const double first = cpu_of([&] { app.poll(); }, 1);
  const size_t waiting = Outbox(home).events().size();
  const double offline = cpu_of([&] { app.poll(); });

  BackendServer backend;
  point_at(home, backend.base_url());
  QuelApp online(home, view, clock, DEFAULT_BACKEND);
  const double upload = cpu_of([&] { online.poll(); }, 1);
  const double idle = cpu_of([&] { online.poll(); });

  std::printf("offline polls over a %.0f MB history (cpu, best of %d):\n", mb, ROUNDS);
  std::printf("  first poll, backend down (reads everything, %zu events into the outbox): %.3f s\n",
              waiting, first);
  std::printf("  offline poll now (outbox kept, nothing read again):  %8.2f ms\n", offline * 1e3);
  std::printf("  offline poll before (the same usage read again):     %8.2f ms\n", reread * 1e3);
  std::printf("  idle poll (backend up, nothing new):                 %8.2f ms\n", idle * 1e3);
  std::printf(
      "  offline / idle: %.2fx   before / now: %.0fx   (the upload of the outbox: %.3f s)\n",
      offline / idle, reread / offline, upload);
  if (history.empty()) fs::remove_all(home);
  return 0;
}

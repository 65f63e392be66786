// Prints the figures of the Claude Code reader, each next to its floor:
//  - the first full read of a 1 GB history against reading the same files
//    through one reused buffer;
//  - what that read counted: lines, events before and after the copies of a
//    response collapse, tokens and cost, next to the generator's totals;
//  - that read again in a fresh process, with its peak memory, side by
//    side in one run with ccusage reading the same history (when
//    QUELLMARK_CCUSAGE names its executable; scripts/bench.sh installs it);
//  - the agent's first poll in a fresh process (read, upload to a loopback
//    backend, commit), and what it keeps resident when it idles afterwards;
//  - an idle poll over 2,000 and 20,000 logs against listing and stat-ing
//    the same files.
// Histories are made with gen-claude-logs in a temporary folder that is
// removed at the end. QUELLMARK_SHARED_TOOLS in the environment overrides
// where the generator is looked for. `--history HOME` measures the full read
// on a history generated before with the same arguments (it is kept), which
// saves the minutes of generating it when comparing builds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect/clock.h"
#include "collect/collector.h"
#include "collect/line_reader.h"
#include "config/config.h"
#include "sync/quel_app.h"
#include "testing/backend_server.h"
#include "testing/fakes.h"

namespace fs = std::filesystem;

namespace {

constexpr int ROUNDS = 3;  // every figure is the best of this many runs
constexpr size_t PLAIN_READ_BUFFER = 1 << 20;

double cpu_seconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// Wall-clock and processor time of `run`, each the best of ROUNDS runs. On
// a machine shared with other work the processor time is the steadier one.
struct Timing {
  double wall = 1e300;
  double cpu = 1e300;
};

Timing timing_of(const std::function<void()>& run) {
  Timing best;
  for (int round = 0; round < ROUNDS; ++round) {
    const double cpu_begin = cpu_seconds();
    const auto begin = std::chrono::steady_clock::now();
    run();
    best.wall = std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    best.cpu = std::min(best.cpu, cpu_seconds() - cpu_begin);
  }
  return best;
}

std::string generator() {
  const char* tools = std::getenv("QUELLMARK_SHARED_TOOLS");
  return std::string(tools && *tools ? tools : QUELLMARK_SHARED_TOOLS) + "/gen-claude-logs";
}

bool generate(const fs::path& home, const std::string& size, int sessions) {
  const std::string command = generator() + " --quiet --home '" + home.string() + "' --size " +
                              size + " --sessions " + std::to_string(sessions);
  return std::system(command.c_str()) == 0;
}

fs::path projects(const fs::path& home) { return home / ".claude/projects"; }

// The floor of an idle poll: list every directory and stat every entry.
size_t list_and_stat(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return 0;
  size_t files = 0;
  std::vector<std::string> below;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    struct stat info {};
    if (::fstatat(::dirfd(listing), entry->d_name, &info, 0) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      below.push_back(dir + '/' + entry->d_name);
    } else {
      ++files;
    }
  }
  ::closedir(listing);
  for (const std::string& sub : below) files += list_and_stat(sub);
  return files;
}

// The floor of a full read: every file's bytes through one reused buffer.
size_t plain_read(const std::vector<std::string>& paths) {
  static const auto buffer = std::make_unique<char[]>(PLAIN_READ_BUFFER);
  size_t bytes = 0;
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.get(), PLAIN_READ_BUFFER)) > 0) bytes += static_cast<size_t>(got);
    ::close(fd);
  }
  return bytes;
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) paths.push_back(entry.path().string());
  }
  return paths;
}

struct Totals {
  int64_t events = 0, input = 0, output = 0, cache = 0;
  int64_t without_tokens = 0;  // such as Claude Code's "<synthetic>" error replies
  double cost = 0;

  void add(const UsageEvent& event) {
    ++events;
    if (event.input_tokens == 0 && event.output_tokens == 0 && event.cache_tokens == 0) {
      ++without_tokens;
    }
    input += event.input_tokens;
    output += event.output_tokens;
    cache += event.cache_tokens;
    cost += event.cost_usd;
  }
};

Totals first_read(const fs::path& home) {
  Config cfg = Config::object();
  SystemClock clock;
  Collector collector(cfg, home, clock);
  Totals totals;
  for (const UsageEvent& event : collector.claude_events()) totals.add(event);
  return totals;
}

// What the same logs hold line by line, before copies of a response
// collapse: every line parsed on its own, as the reader parses it.
struct LineByLine {
  int64_t lines = 0;
  int64_t unfinished = 0;  // a last line without a line break that yields nothing
  int64_t distinct_keys = 0;
  Totals totals;
};

LineByLine line_by_line(const fs::path& home, const std::vector<std::string>& paths) {
  Config cfg = Config::object();
  SystemClock clock;
  const Collector collector(cfg, home, clock);
  LineReader reader;
  LineByLine counted;
  std::unordered_set<std::string> keys;
  for (const std::string& path : paths) {
    reader.read(path, 0, [&](std::string_view line, LineReader::LineEnd end) {
      ++counted.lines;
      if (auto event = collector._parse_claude_line(line, path)) {
        counted.totals.add(*event);
        keys.insert(std::move(event->event_key));
      } else if (end == LineReader::LineEnd::end_of_file) {
        ++counted.unfinished;
      }
      return true;
    });
  }
  counted.distinct_keys = static_cast<int64_t>(keys.size());
  return counted;
}

Totals generator_totals(const nlohmann::json& totals) {
  Totals expected;
  expected.events = totals["entries"].get<int64_t>();
  expected.input = totals["input"].get<int64_t>();
  expected.output = totals["output"].get<int64_t>();
  expected.cache = totals["cache_create"].get<int64_t>() + totals["cache_read"].get<int64_t>();
  return expected;
}

bool same_tokens(const Totals& a, const Totals& b) {
  return a.events == b.events && a.input == b.input && a.output == b.output && a.cache == b.cache;
}

void print_totals(const char* name, const Totals& totals, const char* cost) {
  std::printf("  %-26s %8lld %13lld %13lld %15lld  %s\n", name, static_cast<long long>(totals.events),
              static_cast<long long>(totals.input), static_cast<long long>(totals.output),
              static_cast<long long>(totals.cache), cost);
}

void print_totals(const char* name, const Totals& totals) {
  char cost[32];
  std::snprintf(cost, sizeof cost, "%12.2f", totals.cost);
  print_totals(name, totals, cost);
}

void counted_figures(const fs::path& home, const std::vector<std::string>& paths,
                     const Totals& collapsed) {
  const auto manifest = nlohmann::json::parse(std::ifstream(home / "gen-manifest.json"));
  const LineByLine before = line_by_line(home, paths);
  const Totals all_lines = generator_totals(manifest["totals_all_lines"]);
  const Totals dedup = generator_totals(manifest["totals_dedup"]);
  std::printf("counted in the first full read: %lld lines read, %lld of them unfinished (the last line of "
              "a log, without a line break, yielding nothing); generator: %lld whole lines\n",
              static_cast<long long>(before.lines), static_cast<long long>(before.unfinished),
              manifest["stats"]["lines"].get<long long>());
  std::printf("  %-26s %8s %13s %13s %15s  %12s\n", "", "events", "input", "output", "cache",
              "cost (USD)");
  print_totals("every line on its own", before.totals);
  print_totals("generator, all lines", all_lines, "");
  print_totals("claude_events (collapsed)", collapsed);
  print_totals("generator, per response", dedup, "");
  // The generator counts every usage line, but leaves responses without
  // tokens ("<synthetic>" error replies) out of its per-response totals.
  Totals with_tokens = collapsed;
  with_tokens.events -= collapsed.without_tokens;
  std::printf("  before collapsing: %s the generator's all-lines totals\n",
              same_tokens(before.totals, all_lines) ? "equal to" : "DIFFERENT FROM");
  std::printf("  after collapsing: %lld distinct keys, %lld events, %lld of them without tokens; the "
              "%lld with tokens %s the generator's per-response totals\n",
              static_cast<long long>(before.distinct_keys), static_cast<long long>(collapsed.events),
              static_cast<long long>(collapsed.without_tokens),
              static_cast<long long>(with_tokens.events),
              same_tokens(with_tokens, dedup) ? "equal to" : "DIFFERENT FROM");
  std::printf("  collapsing removes %.2f USD counted twice or more (%.1f %% of the line-by-line sum)\n",
              before.totals.cost - collapsed.cost,
              100.0 * (before.totals.cost - collapsed.cost) / before.totals.cost);
}

// A command run in a child process: its wall and processor time, and
// what it printed on standard output.
struct ChildRun {
  bool ok = false;
  double wall = 0;
  double cpu = 0;
  long peak_kib = 0;
  std::string out;
};

ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  int pipe_fds[2];
  ChildRun run;
  if (::pipe(pipe_fds) != 0) return run;
  const auto begin = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    for (const std::string& setting : env) ::putenv(const_cast<char*>(setting.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char chunk[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) run.out.append(chunk, static_cast<size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || status != 0) return run;
  run.ok = true;
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  run.cpu = cpu_seconds(usage);
  run.peak_kib = usage.ru_maxrss;
  return run;
}

// The best (least processor time) of ROUNDS runs of a child, or one that
// failed.
ChildRun best_child_run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  ChildRun best;
  for (int round = 0; round < ROUNDS; ++round) {
    ChildRun run = run_child(argv, env);
    if (!run.ok) return run;
    if (!best.ok || run.wall < best.wall) best = std::move(run);
  }
  return best;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// A line of /proc/self/status in KiB, such as "VmRSS" (all resident
// memory) or "RssAnon" (the heap and stacks, not the mapped files).
long status_kib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ':', 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// The agent's first poll, in the child: the history's usage is read,
// uploaded to `backend` and committed; then the child sleeps as the agent
// does between polls, and prints what it keeps resident.
int first_poll(const fs::path& home, const std::string& backend) {
  Config cfg = Config::object();
  cfg["api_key"] = "bench";
  cfg["backend"] = backend;
  if (!save_config(cfg, home)) return 1;
  RecordingView view;
  SystemClock clock;
  QuelApp app(home, view, clock, backend);
  const auto begin = std::chrono::steady_clock::now();
  const bool uploaded = app.poll();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("%d %.3f %ld %ld\n", uploaded ? 1 : 0, wall, status_kib("VmRSS"), status_kib("RssAnon"));
  return 0;
}

// The first read in a fresh process (every page it touches is new, which a
// second read in this process would not show) next to ccusage reading the
// same logs, each the best of ROUNDS runs, in the same run of the bench.
void first_read_side_by_side(const fs::path& home, const Timing& plain) {
  const ChildRun ours = best_child_run({self_exe(), "--first-read", home.string()});
  if (!ours.ok) {
    std::printf("first full read in a child process failed\n");
    return;
  }
  std::printf("first full read in a fresh process on %u cores (best of %d):\n",
              std::thread::hardware_concurrency(), ROUNDS);
  std::printf("                 wall      cpu     peak memory\n");
  std::printf("  claude_events  %.3f s  %.3f s  %.1f MB  (%.2fx the plain read's wall)\n", ours.wall,
              ours.cpu, static_cast<double>(ours.peak_kib) / 1024.0, ours.wall / plain.wall);
  std::printf("  plain read     %.3f s  %.3f s\n", plain.wall, plain.cpu);
  const char* ccusage = std::getenv("QUELLMARK_CCUSAGE");
  if (!ccusage || !*ccusage) {
    std::printf("  ccusage        not measured: QUELLMARK_CCUSAGE names no executable\n");
    return;
  }
  const std::vector<std::string> env = {"HOME=" + home.string(),
                                        "CLAUDE_CONFIG_DIR=" + (home / ".claude").string()};
  const ChildRun theirs =
      best_child_run({ccusage, "claude", "daily", "--offline", "--json"}, env);
  if (!theirs.ok) {
    std::printf("  ccusage        failed\n");
    return;
  }
  std::printf("  ccusage        %.3f s  %.3f s  %.1f MB\n", theirs.wall, theirs.cpu,
              static_cast<double>(theirs.peak_kib) / 1024.0);
  std::printf("  claude_events is %.2fx faster than ccusage (wall; target: at least 5x)\n",
              theirs.wall / ours.wall);
}

void first_poll_figures(const fs::path& home) {
  BackendServer backend;
  const ChildRun run = run_child({self_exe(), "--first-poll", home.string(), backend.base_url()});
  fs::remove_all(home / ".quellmark");
  int uploaded = 0;
  double poll_wall = 0;
  long idle_kib = 0;
  long idle_anon_kib = 0;
  if (!run.ok ||
      std::sscanf(run.out.c_str(), "%d %lf %ld %ld", &uploaded, &poll_wall, &idle_kib, &idle_anon_kib) != 4 ||
      !uploaded) {
    std::printf("the first poll in a child process failed\n");
    return;
  }
  std::printf("first poll in a fresh process (read, upload of %zu requests to a loopback backend, "
              "commit): wall %.3f s, peak memory %.1f MB, resident when idle afterwards %.1f MB "
              "(target: under 20 MB), %.1f MB of it heap and stacks\n",
              backend.requests_to(BackendServer::INGEST_PATH).size(), poll_wall,
              static_cast<double>(run.peak_kib) / 1024.0, static_cast<double>(idle_kib) / 1024.0,
              static_cast<double>(idle_anon_kib) / 1024.0);
}

enum class History { generate, given };

void full_read_figures(const fs::path& home, History history) {
  if (history == History::generate && !generate(home, "1G", 3000)) {
    std::printf("gen-claude-logs failed\n");
    return;
  }
  const std::vector<std::string> paths = files_below(projects(home));

  size_t bytes = 0;
  const Timing plain = timing_of([&] { bytes = plain_read(paths); });
  Totals totals;
  const Timing ours = timing_of([&] { totals = first_read(home); });
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("first full read, %zu logs, %.0f MB (best of %d, warm page cache):\n", paths.size(), mb,
              ROUNDS);
  std::printf("                 wall     MB/s     cpu      MB/s\n");
  std::printf("  claude_events  %.3f s  %6.0f   %.3f s  %6.0f\n", ours.wall, mb / ours.wall, ours.cpu,
              mb / ours.cpu);
  std::printf("  plain read     %.3f s  %6.0f   %.3f s  %6.0f\n", plain.wall, mb / plain.wall,
              plain.cpu, mb / plain.cpu);
  std::printf("  ratio          %.2fx             %.2fx   (target: within 2x)\n", ours.wall / plain.wall,
              ours.cpu / plain.cpu);

  counted_figures(home, paths, totals);

  first_read_side_by_side(home, plain);
  first_poll_figures(home);
}

void idle_poll_figures(const fs::path& home, int logs) {
  if (!generate(home, std::to_string(logs / 100) + "M", logs)) {
    std::printf("gen-claude-logs failed\n");
    return;
  }
  Config cfg = Config::object();
  SystemClock clock;
  Collector collector(cfg, home, clock);
  collector.claude_events();  // everything read: the polls below find nothing new

  size_t events = 0;
  const Timing poll = timing_of([&] { events += collector.claude_events().size(); });
  size_t files = 0;
  const Timing floor = timing_of([&] { files = list_and_stat(projects(home).string()); });
  const double per_log = 1e6 / static_cast<double>(files);
  std::printf("idle poll over %zu logs (best of %d), per log:\n", files, ROUNDS);
  std::printf("  claude_events  wall %.1f us  cpu %.1f us  (%zu events)\n", poll.wall * per_log,
              poll.cpu * per_log, events);
  std::printf("  list + stat    wall %.1f us  cpu %.1f us\n", floor.wall * per_log, floor.cpu * per_log);
  std::printf("  ratio          wall %.2fx  cpu %.2fx (target: within 1.5x)\n", poll.wall / floor.wall,
              poll.cpu / floor.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--first-read") {
    first_read(argv[2]);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--first-poll") return first_poll(argv[2], argv[3]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a file
  std::string pattern = (fs::temp_directory_path() / "quellmark-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path work = pattern;
  if (argc == 3 && std::string(argv[1]) == "--history") {
    full_read_figures(argv[2], History::given);
  } else {
    full_read_figures(work / "full", History::generate);
    fs::remove_all(work / "full");
  }
  for (const int logs : {2000, 20000}) {
    const fs::path home = work / ("idle-" + std::to_string(logs));
    idle_poll_figures(home, logs);
    fs::remove_all(home);
  }
  fs::remove_all(work);
  return 0;
}

// Prints the figures of the Claude Code reader, each next to its floor:
//  - the first full read of a 1 GB history against reading the same files
//    through one reused buffer;
//  - what that read counted: lines, events before and after the copies of a
//    response collapse, tokens and cost, next to the generator's totals;
//  - that read again in a fresh process, with its peak memory;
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
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect/clock.h"
#include "collect/collector.h"
#include "collect/line_reader.h"
#include "config/config.h"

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

// A first full read in a fresh child process, as the program's first poll
// runs: every page it touches is new, which a second read in this process
// would not show. Peak resident memory and times are the child's own.
struct FreshRead {
  bool ok = false;
  double wall = 0;
  double cpu = 0;
  long peak_kib = 0;
};

FreshRead first_read_in_child(const fs::path& home) {
  const auto begin = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", "claude_reader_bench", "--first-read", home.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  FreshRead read;
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || status != 0) return read;
  read.ok = true;
  read.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  read.cpu = cpu_seconds(usage);
  read.peak_kib = usage.ru_maxrss;
  return read;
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

  FreshRead fresh;
  for (int round = 0; round < ROUNDS; ++round) {
    const FreshRead read = first_read_in_child(home);
    if (!read.ok) {
      std::printf("first full read in a child process failed\n");
      return;
    }
    if (!fresh.ok || read.cpu < fresh.cpu) fresh = read;
  }
  std::printf("first full read in a fresh process (best of %d): wall %.3f s (%.2fx the plain read), cpu "
              "%.3f s (%.2fx), %.0f MB/s of cpu\n",
              ROUNDS, fresh.wall, fresh.wall / plain.wall, fresh.cpu, fresh.cpu / plain.cpu,
              mb / fresh.cpu);
  std::printf("peak memory of the first full read: %.1f MB (target: under 100 MB)\n",
              static_cast<double>(fresh.peak_kib) / 1024.0);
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

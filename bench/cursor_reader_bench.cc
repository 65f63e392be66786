// How long a Cursor poll takes next to the bare SQLite query that reads the
// new bubbles, for a table of a million rows and one of a thousand. A poll
// finds the new bubbles' keys, then reads, by key, every conversation with a
// new bubble and its "composerData" row: its cost follows the new rows and
// their conversations, not the size of the table.
//
//   cursor_reader_bench [--benchmark_...] [BIG_DB [SMALL_DB]]
//
// BIG_DB, SMALL_DB: state.vscdb files of about a million and a thousand rows
// made by gen-cursor-db. Those not given are generated in a temporary folder
// under /tmp (the big one takes about 3.5 GB and a minute) and removed at the
// end.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collect/clock.h"
#include "collect/collector.h"
#include "config/config.h"

namespace fs = std::filesystem;

namespace {

constexpr int NEW_ROWS = 1000;
// The machine may be busy: each figure is the fastest of several runs.
constexpr int REPETITIONS = 5;

// A folder under /tmp, removed with its content at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "quellmark-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

fs::path generate(const fs::path& out, int rows) {
  const std::string command = std::string("'") + QUELLMARK_SHARED_TOOLS + "/gen-cursor-db' --out '" +
                              out.string() + "' --rows " + std::to_string(rows) + " > /dev/null";
  std::fprintf(stderr, "generating %d rows into %s\n", rows, out.c_str());
  if (std::system(command.c_str()) != 0) throw std::runtime_error("gen-cursor-db failed");
  return out;
}

// One statement on a fresh read-only connection, as a poll opens it; each
// row's columns are fetched the way the reader fetches them.
void bare_query(const fs::path& db, const char* sql, std::optional<int64_t> bound) {
  sqlite3* handle = nullptr;
  const std::string uri = "file:" + db.string() + "?mode=ro";
  sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(handle));
  }
  if (bound) sqlite3_bind_int64(statement, 1, *bound);
  const int columns = sqlite3_column_count(statement);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int column = 0; column < columns; ++column) {
      const void* data = sqlite3_column_type(statement, column) == SQLITE_BLOB
                             ? sqlite3_column_blob(statement, column)
                             : sqlite3_column_text(statement, column);
      benchmark::DoNotOptimize(data);
      benchmark::DoNotOptimize(sqlite3_column_bytes(statement, column));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
}

int64_t rowid_below_last(const fs::path& db, int rows) {
  sqlite3* handle = nullptr;
  sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(handle, "SELECT rowid FROM cursorDiskKV ORDER BY rowid DESC LIMIT 1 OFFSET ?",
                     -1, &statement, nullptr);
  sqlite3_bind_int(statement, 1, rows);
  const int64_t rowid = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return rowid;
}

// A home directory whose Cursor database is `db`.
struct BenchHome {
  BenchHome(const fs::path& db, const fs::path& home_dir) : home(home_dir) {
    const fs::path link = cursor_db_path(BUILD_PLATFORM, home, {});
    fs::create_directories(link.parent_path());
    fs::create_symlink(fs::absolute(db), link);
    base = rowid_below_last(db, NEW_ROWS);
  }
  fs::path home;
  int64_t base;
};

void register_database(const std::string& label, const BenchHome& setup) {
  static SystemClock clock;
  const fs::path db = cursor_db_path(BUILD_PLATFORM, setup.home, {});
  const int64_t base = setup.base;
  const fs::path home = setup.home;

  benchmark::RegisterBenchmark((label + "/new_rows/poll").c_str(), [=](benchmark::State& state) {
    Config cfg = Config::object();
    cfg["cursor_last_rowid"] = base;
    Collector collector(cfg, home, clock);
    size_t events = 0;
    for (auto _ : state) {
      events = collector.cursor_events().size();
      collector.discard_staged();
    }
    state.counters["events"] = double(events);
  })->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);
  benchmark::RegisterBenchmark((label + "/new_rows/bare").c_str(), [=](benchmark::State& state) {
    for (auto _ : state) {
      bare_query(db,
                 "SELECT rowid, key, value FROM cursorDiskKV WHERE rowid > ? AND key LIKE "
                 "'bubbleId:%' ORDER BY rowid",
                 base);
    }
  })->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);
  benchmark::RegisterBenchmark((label + "/first_sight/poll").c_str(), [=](benchmark::State& state) {
    for (auto _ : state) {
      Config cfg = Config::object();
      Collector collector(cfg, home, clock);
      benchmark::DoNotOptimize(collector.cursor_events());
    }
  })->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);
  benchmark::RegisterBenchmark((label + "/first_sight/bare").c_str(), [=](benchmark::State& state) {
    for (auto _ : state) bare_query(db, "SELECT MAX(rowid) FROM cursorDiskKV", std::nullopt);
  })->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);
}

// Prints the usual table, then each poll next to its bare query: the fastest
// of the repetitions, as wall-clock and as CPU time, and their ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto [it, added] = _best.try_emplace(run.run_name.function_name, run.GetAdjustedRealTime(),
                                           run.GetAdjustedCPUTime());
      it->second.first = std::min(it->second.first, run.GetAdjustedRealTime());
      it->second.second = std::min(it->second.second, run.GetAdjustedCPUTime());
    }
  }

  void print_ratios(const std::vector<std::string>& labels) const {
    std::printf("\nfastest of %d runs, ms    %21s %21s\n", REPETITIONS, "wall-clock", "CPU");
    std::printf("%-14s %-12s %7s %6s %6s %7s %6s %6s\n", "table", "poll", "reader", "bare",
                "ratio", "reader", "bare", "ratio");
    for (const std::string& label : labels) {
      for (const char* poll : {"new_rows", "first_sight"}) {
        const std::string name = label + "/" + poll;
        const auto reader = _best.find(name + "/poll");
        const auto bare = _best.find(name + "/bare");
        if (reader == _best.end() || bare == _best.end()) continue;
        const auto [reader_wall, reader_cpu] = reader->second;
        const auto [bare_wall, bare_cpu] = bare->second;
        std::printf("%-14s %-12s %7.3f %6.3f %5.2fx %7.3f %6.3f %5.2fx\n", label.c_str(), poll,
                    reader_wall, bare_wall, reader_wall / bare_wall, reader_cpu, bare_cpu,
                    reader_cpu / bare_cpu);
      }
    }
    if (labels.size() < 2) return;
    std::printf("\npoll of %s over poll of %s  %21s %21s\n", labels[0].c_str(), labels[1].c_str(),
                "wall-clock", "CPU");
    for (const char* poll : {"new_rows", "first_sight"}) {
      const auto big = _best.find(labels[0] + "/" + poll + "/poll");
      const auto small = _best.find(labels[1] + "/" + poll + "/poll");
      if (big == _best.end() || small == _best.end()) continue;
      std::printf("%-40s %20.2fx %20.2fx\n", poll, big->second.first / small->second.first,
                  big->second.second / small->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> _best;  // wall, CPU
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ScratchDir scratch;
  const fs::path big_db =
      argc > 1 ? fs::path(argv[1]) : generate(scratch.path / "big.vscdb", 1'000'000);
  const fs::path small_db =
      argc > 2 ? fs::path(argv[2]) : generate(scratch.path / "small.vscdb", 1'000);

  const BenchHome big(big_db, scratch.path / "big-home");
  const BenchHome small(small_db, scratch.path / "small-home");
  register_database("million_rows", big);
  register_database("thousand_rows", small);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios({"million_rows", "thousand_rows"});
  benchmark::Shutdown();
  return 0;
}

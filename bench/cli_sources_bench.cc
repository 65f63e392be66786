// The first full read of a Codex CLI and a Gemini CLI history, next to
// reading the same files' bytes, and what each read counted next to the
// naive sum of every usage record on disk.
//
//   cli_sources_bench [--benchmark_...] [CODEX_MB [GEMINI_MB]]
//
// The histories (200 MB and 50 MB unless given) are made by the generator
// below in a temporary folder under /tmp, removed at the end. They have the
// shapes of real files: Codex token counts written twice, resumed sessions
// that start with a copy of their parent, sub-agent forks that count on
// from the parent's total; Gemini chats kept under a hash-named and a
// readable project folder, JSONL chats whose messages are written again and
// whose "$set" lines replace the message list.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collect/clock.h"
#include "collect/codex_reader.h"
#include "collect/gemini_reader.h"
#include "collect/price_list.h"
#include "config/config.h"

namespace fs = std::filesystem;

namespace {

constexpr int REPETITIONS = 3;

struct Totals {
  int64_t records = 0;  // usage records on disk, every copy
  int64_t naive_tokens = 0;
  int64_t bytes = 0;

  void add_copies(const Totals& usage, int copies) {
    records += copies * usage.records;
    naive_tokens += copies * usage.naive_tokens;
  }
};

std::string filler(std::mt19937& random, size_t bytes) {
  static const std::string WORDS = "the build fails in parse_line because the buffer is not padded ";
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) text += WORDS.substr(random() % 10);
  text.resize(bytes);
  return text;
}

void write_file(const fs::path& path, const std::string& text, Totals& totals) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  totals.bytes += static_cast<int64_t>(text.size());
}

std::string codex_usage(int64_t input, int64_t cached, int64_t output) {
  return "{\"input_tokens\":" + std::to_string(input) + ",\"cached_input_tokens\":" +
         std::to_string(cached) + ",\"output_tokens\":" + std::to_string(output) +
         ",\"reasoning_output_tokens\":0,\"total_tokens\":" + std::to_string(input + output) + "}";
}

// One session's turns: tool output and the token count, written twice;
// `running` is the running total, `usage` what the records add up to.
std::string codex_turns(std::mt19937& random, int turns, int64_t& running, Totals& usage) {
  std::string text;
  for (int turn = 0; turn < turns; ++turn) {
    const int64_t input = 5'000 + random() % 100'000, output = 100 + random() % 3'000;
    const int64_t cached = input * (random() % 90) / 100;
    running += input + output;
    const std::string time = "\"timestamp\":\"2026-0" + std::to_string(1 + random() % 9) + "-1" +
                             std::to_string(random() % 10) + "T10:00:00.000Z\"";
    text += "{" + time +
            ",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
            "\"output\":\"" + filler(random, 2'000 + random() % 30'000) + "\"}}\n";
    const std::string count =
        "{" + time + ",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":"
        "{\"total_token_usage\":" + codex_usage(running, 0, 0) +
        ",\"last_token_usage\":" + codex_usage(input, cached, output) + "}}}\n";
    text += count + count;
    usage.records += 2;
    usage.naive_tokens += 2 * (input + output);
  }
  return text;
}

Totals generate_codex(const fs::path& codex_home, int64_t megabytes) {
  std::mt19937 random(7);
  Totals totals;
  std::string parent;
  int64_t parent_running = 0;
  Totals parent_usage;
  for (int session = 0; totals.bytes < megabytes * 1'000'000; ++session) {
    const fs::path file = codex_home / "sessions/2026/05" / std::to_string(session % 28 + 1) /
                          ("rollout-2026-05-01T10-00-00-" + std::to_string(10'000'000 + session) +
                           "-2222-3333-4444-555555555555.jsonl");
    const int kind = session % 10;
    std::string text;
    int64_t running = 0;
    if ((kind == 1 || kind == 2) && !parent.empty()) {
      // Resumed (a new running total) or forked (counting on from the parent's).
      text = parent;
      totals.add_copies(parent_usage, 1);
      if (kind == 2) running = parent_running;
    }
    text += "{\"timestamp\":\"2026-05-01T10:00:00.000Z\",\"type\":\"turn_context\",\"payload\":"
            "{\"model\":\"gpt-5-codex\"}}\n";
    Totals usage;
    text += codex_turns(random, 5 + static_cast<int>(random() % 40), running, usage);
    totals.add_copies(usage, 1);
    write_file(file, text, totals);
    if (kind == 0) {
      parent = text;
      parent_running = running;
      parent_usage = usage;
    }
  }
  return totals;
}

std::string gemini_message(std::mt19937& random, int id, Totals& usage) {
  const int64_t input = 5'000 + random() % 150'000, output = 100 + random() % 3'000;
  const int64_t thoughts = random() % 2'000;
  usage.records += 1;
  usage.naive_tokens += input + output + thoughts;
  return "{\"id\":\"m-" + std::to_string(id) +
         "\",\"timestamp\":\"2026-02-10T10:00:00.000Z\",\"type\":\"gemini\",\"content\":\"" +
         filler(random, 1'000 + random() % 8'000) + "\",\"model\":\"gemini-2.5-pro\",\"tokens\":"
         "{\"input\":" + std::to_string(input) + ",\"output\":" + std::to_string(output) +
         ",\"cached\":" + std::to_string(input / 2) + ",\"thoughts\":" + std::to_string(thoughts) +
         ",\"tool\":0}}";
}

Totals generate_gemini(const fs::path& home, int64_t megabytes) {
  std::mt19937 random(11);
  Totals totals;
  int id = 0;
  for (int chat = 0; totals.bytes < megabytes * 1'000'000; ++chat) {
    const std::string project = "project-" + std::to_string(chat % 20);
    const fs::path readable = home / ".gemini/tmp" / project / "chats";
    std::string messages;
    Totals usage;
    for (int m = 5 + static_cast<int>(random() % 30); m > 0; --m) {
      messages += (messages.empty() ? "" : ",\n") + gemini_message(random, ++id, usage);
    }
    const std::string name = "session-2026-02-10T10-00-" + std::to_string(10'000'000 + chat);
    if (chat % 3 == 0) {  // JSONL: the message list set twice
      std::string text = "{\"sessionId\":\"s-" + std::to_string(chat) + "\"}\n";
      const std::string lines = "[" + messages + "]";
      text += "{\"$set\":{\"messages\":" + lines + "}}\n{\"$set\":{\"messages\":" + lines + "}}\n";
      totals.add_copies(usage, 2);
      write_file(readable / (name + ".jsonl"), text, totals);
      continue;
    }
    const std::string text = "{\"sessionId\":\"s-" + std::to_string(chat) + "\",\"messages\":[" +
                             messages + "]}";
    write_file(readable / (name + ".json"), text, totals);
    totals.add_copies(usage, chat % 3 == 1 ? 2 : 1);
    if (chat % 3 == 1) {  // the same chat again under the project's hash folder
      write_file(home / ".gemini/tmp" / (std::string(64, 'a' + chat % 20)) / "chats" /
                     (name + ".json"),
                 text, totals);
    }
  }
  return totals;
}

void plain_read(const fs::path& root) {
  static std::vector<char> buffer(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
}

// Runs one first read of a fresh reader per iteration and reports what it counted.
template <typename Reader>
void first_read(benchmark::State& state, const fs::path& root, const Totals& on_disk) {
  SystemClock clock;
  int64_t events = 0, tokens = 0;
  for (auto _ : state) {
    Config cfg = Config::object();
    Reader reader(cfg, root, PriceList::built_in(), clock);
    const std::vector<UsageEvent> read = reader.read();
    events = static_cast<int64_t>(read.size());
    tokens = 0;
    for (const UsageEvent& e : read) tokens += e.input_tokens + e.output_tokens + e.cache_tokens;
  }
  state.SetBytesProcessed(state.iterations() * on_disk.bytes);
  state.counters["records_on_disk"] = static_cast<double>(on_disk.records);
  state.counters["events"] = static_cast<double>(events);
  state.counters["naive_Mtok"] = static_cast<double>(on_disk.naive_tokens) / 1e6;
  state.counters["counted_Mtok"] = static_cast<double>(tokens) / 1e6;
}

void plain(benchmark::State& state, const fs::path& root, const Totals& on_disk) {
  for (auto _ : state) plain_read(root);
  state.SetBytesProcessed(state.iterations() * on_disk.bytes);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int64_t codex_mb = argc > 1 ? std::atoll(argv[1]) : 200;
  const int64_t gemini_mb = argc > 2 ? std::atoll(argv[2]) : 50;
  char pattern[] = "/tmp/quellmark-cli-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path scratch = pattern;
  const Totals codex = generate_codex(scratch / "codex", codex_mb);
  const Totals gemini = generate_gemini(scratch / "home", gemini_mb);

  const auto configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS)->Iterations(1);
  };
  configure(benchmark::RegisterBenchmark("codex/first_read", [&](benchmark::State& s) {
    first_read<CodexReader>(s, scratch / "codex", codex);
  }));
  configure(benchmark::RegisterBenchmark("codex/plain_read",
                                         [&](benchmark::State& s) { plain(s, scratch / "codex", codex); }));
  configure(benchmark::RegisterBenchmark("gemini/first_read", [&](benchmark::State& s) {
    first_read<GeminiReader>(s, scratch / "home", gemini);
  }));
  configure(benchmark::RegisterBenchmark("gemini/plain_read", [&](benchmark::State& s) {
    plain(s, scratch / "home/.gemini", gemini);
  }));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch);
  return 0;
}

/*
 * Tests how Collector reads Claude Code logs. _parse_claude_line turns one line into a UsageEvent.
 * A claude_events poll walks the projects directories, resumes from staged offsets and keeps one
 * copy of each streamed response. The fixture builds a Collector over a temporary home and a
 * FakeClock. commit() writes the staged offsets into the configuration, and load_config reads them
 * back to start a later run. Helpers write logs and gather event keys, so each test checks which
 * records a poll yields and where the committed offset lands.
 */
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/collector.h"
#include "collect/log_walk.h"
#include "config/config.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The path given to the parser in single-line tests: records without a usable sessionId take its
// file name "s1.jsonl" as session, and hash-based keys begin with it.
constexpr const char* LOG_PATH = "/home/u/.claude/projects/p/s1.jsonl";
constexpr const char* NOW = "2025-12-15T12:00:00Z";  // FakeClock's default time

// The braced list follows UsageEvent's field order, so it must change if those fields are
// reordered.
UsageEvent claude_event(std::optional<std::string> session, std::optional<std::string> model,
                        int64_t input, int64_t output, int64_t cache, double cost, std::string key,
                        std::string occurred_at) {
  return {"claude_code", std::move(session), std::move(model), input, output, cache, cost, 0,
          std::move(key), std::move(occurred_at)};
}

// home, clock and cfg are declared before collector, so they are built before the constructor's
// initializer hands them to it; members are built in declaration order.
class ClaudeReader : public ::testing::Test {
 protected:
  ClaudeReader() : collector(cfg, home.path(), clock) {}

  // Writes a log below the projects directory and returns its path.
  std::string log(const std::string& relative, std::string_view content) {
    // home.write creates the file or replaces its whole content, which the shrink and same-size
    // tests use to rewrite a log in place.
    return home.write(fs::path(".claude/projects") / relative, content).string();
  }

  // Commits and returns the committed offset of `path`, or -1 without one.
  int64_t committed(const std::string& path) {
    // Offsets staged by the latest poll show in claude_offsets only after a commit, so this
    // commits first.
    collector.commit();
    const auto found = collector.claude_offsets().find(path);
    return found == collector.claude_offsets().end() ? -1 : found->second;
  }

  // Runs one poll and keeps the event keys in the order claude_events returns them.
  std::vector<std::string> keys_of_poll() {
    std::vector<std::string> keys;
    for (const UsageEvent& event : collector.claude_events()) keys.push_back(event.event_key);
    return keys;
  }

  TempDir home;
  FakeClock clock;
  Config cfg = Config::object();
  Collector collector;
};

// Every line built here with uuids and inputs of equal length has the same length, which the
// same-size test depends on.
std::string usage_line(const std::string& uuid, int input = 1) {
  return R"({"uuid":")" + uuid + R"(","sessionId":"s","timestamp":"t","message":{"model":"m",)" +
         R"("usage":{"input_tokens":)" + std::to_string(input) + "}}}";
}

// Each line is parsed alone with LOG_PATH and the whole event is compared: counts, cost, and the
// fallbacks for session, model, key and time.
TEST_F(ClaudeReader, LinesBecomeEvents) {
  struct Case {
    std::string line;
    UsageEvent expected;
  };
  // In the first case, message.usage and message.model win over the top-level ones, and cache
  // creation plus cache reads give cache_tokens 1000 + 1000 = 2000. A numeric timestamp in
  // milliseconds becomes ISO text, and a missing timestamp takes the clock's NOW. Numeric uuid and
  // sessionId become text.
  const Case cases[] = {
      {R"({"uuid":"u1","sessionId":"s","timestamp":"2025-03-01T10:00:00Z","message":{"model":"claude-sonnet-4","usage":{"input_tokens":1000,"output_tokens":100,"cache_creation_input_tokens":1000,"cache_read_input_tokens":1000}},"usage":{"input_tokens":7},"model":"claude-opus-4"})",
       claude_event("s", "claude-sonnet-4", 1000, 100, 2000, 0.00855, "u1", "2025-03-01T10:00:00Z")},
      // An empty usage in the message falls back to the top level.
      {R"({"uuid":"u2","timestamp":1740823200000,"message":{"role":"x","usage":{}},"usage":{"input_tokens":7},"model":"claude-OPUS-4"})",
       claude_event("s1.jsonl", "claude-OPUS-4", 7, 0, 0, 0.000105, "u2", "2025-03-01T10:00:00Z")},
      // Fractions are cut toward zero; strings of digits count; null is 0.
      {R"({"uuid":"u3","usage":{"input_tokens":2.9,"output_tokens":"42","cache_creation_input_tokens":-1.5,"cache_read_input_tokens":null}})",
       claude_event("s1.jsonl", std::nullopt, 2, 42, -1, 0.000632, "u3", NOW)},
      // A usage without any count is still usage.
      {R"({"requestId":"r4","usage":{"service_tier":"standard"},"sessionId":""})",
       claude_event("s1.jsonl", std::nullopt, 0, 0, 0, 0.0, "r4", NOW)},
      {R"({"uuid":"","requestId":"r5","usage":{"output_tokens":"0"}})",
       claude_event("s1.jsonl", std::nullopt, 0, 0, 0, 0.0, "r5", NOW)},
      {R"({"uuid":123,"sessionId":7,"usage":{"input_tokens":1}})",
       claude_event("7", std::nullopt, 1, 0, 0, 3e-06, "123", NOW)},
      // Without "uuid" and "requestId": the path and a stable 64-bit hash of the line.
      {R"({"usage":{"input_tokens":8}})",
       claude_event("s1.jsonl", std::nullopt, 8, 0, 0, 2.4e-05,
                    std::string(LOG_PATH) + ":-4351677115928345787", NOW)},
      {R"(  {"usage":{"input_tokens":1}}  )",
       claude_event("s1.jsonl", std::nullopt, 1, 0, 0, 3e-06,
                    std::string(LOG_PATH) + ":65262304061362326", NOW)},
      // Undecodable bytes are dropped before the line is read.
      {"{\"uuid\":\"u9\",\"message\":{\"model\":\"claude-\xff\xc3haiku\",\"usage\":{\"input_tokens\":1}}}",
       claude_event("s1.jsonl", "claude-haiku", 1, 0, 0, 1e-06, "u9", NOW)},
  };
  // ASSERT stops at the first line that yields nothing, because the next line dereferences the
  // optional.
  for (const Case& c : cases) {
    const std::optional<UsageEvent> event = collector._parse_claude_line(c.line, LOG_PATH);
    ASSERT_TRUE(event.has_value()) << c.line;
    EXPECT_EQ(*event, c.expected) << c.line;
  }
}

// The parser returns nullopt instead of throwing on empty, non-JSON or wrongly shaped input. A
// line is also dropped whole when a count or timestamp is too large to convert.
TEST_F(ClaudeReader, LinesWithoutUsableUsageYieldNothing) {
  static const char* const LINES[] = {
      "",
      "   ",
      "not json",
      R"({"type":"user","message":{"role":"user","content":"hi"}})",
      R"({"usage":{}})",
      R"({"usage":null,"message":{"usage":0}})",
      // Not JSON: cut short, or followed by more text.
      R"({"usage":{"input_tokens":1})",
      R"({"usage":{"input_tokens":1}} {"a":1})",
      R"({"uuid":"a","usage":{"input_tokens":1})",
      // JSON, but not of the shape of a log record.
      R"([{"usage":{"input_tokens":1}}])",
      R"("{\"usage\":{\"input_tokens\":1}}")",
      R"({"message":"text","usage":{"input_tokens":1}})",
      R"({"usage":5})",
      R"({"message":{"usage":[1]}})",
      R"({"usage":{"input_tokens":"12a"}})",
      R"({"usage":{"input_tokens":{"n":1}}})",
      R"({"usage":{"input_tokens":1e30}})",
      R"({"usage":{"input_tokens":18446744073709551615}})",
      R"({"usage":{"input_tokens":1},"timestamp":1e20})",
  };
  for (const char* line : LINES) {
    EXPECT_EQ(collector._parse_claude_line(line, LOG_PATH), std::nullopt) << line;
  }
}

// With no stored offsets, every log found at any depth under projects is read from offset zero.
// After commit, each saved offset equals the file's size, the first byte not yet read.
TEST_F(ClaudeReader, WithoutConfigurationEveryLogIsReadFromItsStart) {
  const std::string a = log("p/a.jsonl", usage_line("a1") + "\n" + usage_line("a2") + "\n");
  const std::string b = log("q/sub/b.jsonl", usage_line("b1") + "\n");
  std::vector<std::string> keys = keys_of_poll();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a1", "a2", "b1"}));

  ASSERT_TRUE(collector.commit());
  const Config saved = load_config(home.path());
  EXPECT_EQ(saved["claude_offsets"][a], fs::file_size(a));
  EXPECT_EQ(saved["claude_offsets"][b], fs::file_size(b));
}

// A poll stages positions that the same Collector's next poll uses even without commit. So the
// second poll yields only a2, and a third, with nothing appended, yields nothing.
TEST_F(ClaudeReader, NextPollReadsOnlyAppendedLines) {
  log("p/a.jsonl", usage_line("a1") + "\n");
  EXPECT_EQ(keys_of_poll(), std::vector<std::string>{"a1"});
  home.append(".claude/projects/p/a.jsonl", usage_line("a2") + "\n");
  EXPECT_EQ(keys_of_poll(), std::vector<std::string>{"a2"});
  EXPECT_TRUE(keys_of_poll().empty());
}

// The rewrite leaves the file shorter than the committed offset, which marks it as truncated or
// replaced, so reading restarts at zero.
TEST_F(ClaudeReader, ShrunkLogIsReadFromStart) {
  const std::string path = log("p/a.jsonl", usage_line("old1") + "\n" + usage_line("old2") + "\n");
  keys_of_poll();
  collector.commit();
  log("p/a.jsonl", usage_line("new") + "\n");
  EXPECT_EQ(keys_of_poll(), std::vector<std::string>{"new"});
  EXPECT_EQ(committed(path), static_cast<int64_t>(fs::file_size(path)));
}

// A log whose size equals its staged offset is skipped before it is opened. So a rewrite to the
// same size goes unseen, and this test pins that size check.
TEST_F(ClaudeReader, LogAtItsPositionIsNotOpened) {
  const std::string first = usage_line("first") + "\n";
  log("p/a.jsonl", first);
  keys_of_poll();
  // Same size, other usage: only a reader that opened the log would see it.
  const std::string other = usage_line("other") + "\n";
  // Equal sizes make the position check, not the content, decide whether the log is read.
  ASSERT_EQ(other.size(), first.size());
  log("p/a.jsonl", other);
  EXPECT_TRUE(keys_of_poll().empty());
}

// The first 30 characters of late are not JSON and have no line break, so the offset stops just
// after done's "\r\n". The next poll rereads late whole once the rest and a break are appended.
TEST_F(ClaudeReader, UnfinishedLastLineIsReadWholeAtTheNextPoll) {
  const std::string done = usage_line("done") + "\r\n";
  const std::string late = usage_line("late");
  const std::string path = log("p/a.jsonl", done + late.substr(0, 30));
  EXPECT_EQ(keys_of_poll(), std::vector<std::string>{"done"});
  EXPECT_EQ(committed(path), static_cast<int64_t>(done.size()));

  home.append(".claude/projects/p/a.jsonl", late.substr(30) + "\n");
  EXPECT_EQ(keys_of_poll(), std::vector<std::string>{"late"});
  EXPECT_EQ(committed(path), static_cast<int64_t>(fs::file_size(path)));
}

// A last line without a break that already parses is taken, and the offset moves to the end of the
// file.
TEST_F(ClaudeReader, FinishedLastLineWithoutLineBreakIsTaken) {
  const std::string path = log("p/a.jsonl", usage_line("a1") + "\n" + usage_line("a2"));
  EXPECT_EQ(keys_of_poll(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(committed(path), static_cast<int64_t>(fs::file_size(path)));
}

// Non-record JSON, text, undecodable bytes and empty lines do not stop the read, and the offset
// moves past all of them, so they are never retried.
TEST_F(ClaudeReader, BadLinesAreSteppedOver) {
  const std::string path = log("p/a.jsonl", "[1,2]\n{\"usage\":7}\ngarbage\n\xff\xfe\n\n" +
                                                usage_line("good") + "\n{}\n");
  EXPECT_EQ(keys_of_poll(), std::vector<std::string>{"good"});
  EXPECT_EQ(committed(path), static_cast<int64_t>(fs::file_size(path)));
}

// A new Collector built from the reloaded configuration starts at the committed offset, so it sees
// only the line appended after the commit.
TEST_F(ClaudeReader, CommittedPositionsAreWhereTheNextRunStarts) {
  const std::string path = log("p/a.jsonl", usage_line("a1") + "\n");
  keys_of_poll();
  ASSERT_TRUE(collector.commit());
  home.append(".claude/projects/p/a.jsonl", usage_line("a2") + "\n");

  Config reloaded = load_config(home.path());
  Collector next_run(reloaded, home.path(), clock);
  std::vector<std::string> keys;
  for (const UsageEvent& event : next_run.claude_events()) keys.push_back(event.event_key);
  EXPECT_EQ(keys, std::vector<std::string>{"a2"});
}

// Directories whose names start with a dot, at any level, are not searched, and a file name with
// an undecodable byte is not read. Only the one readable log gets an offset entry.
TEST_F(ClaudeReader, HiddenDirectoriesAndBadNamesAreNotRead) {
  log(".hidden/a.jsonl", usage_line("hidden") + "\n");
  log("p/.cache/b.jsonl", usage_line("cache") + "\n");
  log("p/bad\xff.jsonl", usage_line("bad") + "\n");
  log("p/c.jsonl", usage_line("seen") + "\n");
  EXPECT_EQ(keys_of_poll(), std::vector<std::string>{"seen"});
  ASSERT_TRUE(collector.commit());
  EXPECT_EQ(load_config(home.path())["claude_offsets"].size(), 1u);
}

// With no projects directory, a poll yields nothing and stages nothing, so commit leaves
// claude_offsets empty and any path reports -1.
TEST_F(ClaudeReader, NoProjectsDirectoryYieldsNothingAndStagesNothing) {
  EXPECT_TRUE(keys_of_poll().empty());
  EXPECT_EQ(committed("anything"), -1);
  EXPECT_TRUE(collector.claude_offsets().empty());
}

}  // namespace

// One streamed copy of response `id`: every copy repeats the input and cache
// counts; the output grows toward the final copy.
std::string response_copy(const std::string& id, const std::string& uuid, int output) {
  return R"({"uuid":")" + uuid + R"(","requestId":"req_)" + id +
         R"(","sessionId":"s","timestamp":"t","message":{"id":"msg_)" + id +
         R"(","model":"claude-sonnet-4-6","usage":{"input_tokens":1000,"output_tokens":)" +
         std::to_string(output) + R"(,"cache_read_input_tokens":50000}}})" + "\n";
}

// Copies share message id and requestId, giving the key "msg_A:req_A". The copy with the most
// tokens (output 40) is kept at the place of the first copy, so A still comes before B.
TEST_F(ClaudeReader, StreamedCopiesOfAResponseCountOnce) {
  log("p/s1.jsonl", response_copy("A", "u1", 10) + response_copy("B", "u2", 5) +
                        response_copy("A", "u3", 40) + response_copy("A", "u4", 25));
  const std::vector<UsageEvent> events = collector.claude_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_key, "msg_A:req_A");
  EXPECT_EQ(events[0].output_tokens, 40);
  EXPECT_EQ(events[0].cache_tokens, 50000);
  // 1000 * 3e-6 + 40 * 1.5e-5 + 50000 * 3e-7
  EXPECT_DOUBLE_EQ(events[0].cost_usd, 0.0186);
  EXPECT_EQ(events[1].event_key, "msg_B:req_B");
}

// Only a copy that makes an event of its own and counts more tokens takes
// the place of the one kept.
TEST_F(ClaudeReader, CopyReplacesTheKeptOneOnlyWhenLargerAndDated) {
  const auto copy = [](int output, const std::string& timestamp) {
    return R"({"requestId":"req_A","timestamp":)" + timestamp +
           R"(,"message":{"id":"msg_A","usage":{"input_tokens":1000,"output_tokens":)" +
           std::to_string(output) + "}}}\n";
  };
  // The second copy has equal counts, so the first copy and its date stay. The third copy counts
  // more, but its timestamp cannot become a date, so it makes no event and replaces nothing.
  log("p/s1.jsonl", copy(10, R"("2025-01-01T00:00:00Z")") + copy(10, R"("2025-01-02T00:00:00Z")") +
                        copy(99, "1e300"));  // a date beyond the year 9999
  const std::vector<UsageEvent> events = collector.claude_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].output_tokens, 10);
  EXPECT_EQ(events[0].occurred_at, "2025-01-01T00:00:00Z");
}

// Copies are only merged within one poll. A larger copy appended later sends the same key again,
// with higher counts, in the next poll.
TEST_F(ClaudeReader, CopiesSplitAcrossPollsSendTheKeyAgainLarger) {
  log("p/s1.jsonl", response_copy("A", "u1", 10));
  const std::vector<UsageEvent> first = collector.claude_events();
  home.append(".claude/projects/p/s1.jsonl", response_copy("A", "u2", 90));
  const std::vector<UsageEvent> second = collector.claude_events();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].event_key, second[0].event_key);
  EXPECT_LT(first[0].output_tokens, second[0].output_tokens);
}

// Subagent logs in subdirectories and logs under the second root .config/claude/projects are read
// in the same poll and merged together. A's largest copy, output 30, is kept.
TEST_F(ClaudeReader, ResponseInSessionAndSubagentLogsAndBothRootsCountsOnce) {
  log("p/s1.jsonl", response_copy("A", "u1", 10));
  log("p/s1/subagents/agent-1.jsonl", response_copy("A", "u2", 30) + response_copy("C", "u5", 1));
  home.write(".config/claude/projects/q/s2.jsonl",
             response_copy("A", "u3", 20) + response_copy("D", "u6", 1));
  std::vector<std::string> keys;
  int64_t output_of_a = 0;
  for (const UsageEvent& event : collector.claude_events()) {
    keys.push_back(event.event_key);
    if (event.event_key == "msg_A:req_A") output_of_a = event.output_tokens;
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"msg_A:req_A", "msg_C:req_C", "msg_D:req_D"}));
  EXPECT_EQ(output_of_a, 30);
}

// Logs are read on several threads; the events and their order must be
// those of reading every log in listing order, one line after the other.
TEST_F(ClaudeReader, LogsReadTogetherGiveTheEventsOfAReadOneByOne) {
  const auto copy = [](int response, int output, int log_number) {
    return R"({"requestId":"req_)" + std::to_string(response) + R"(","sessionId":"s)" +
           std::to_string(log_number) + R"(","timestamp":"t","message":{"id":"msg_)" +
           std::to_string(response) + R"(","usage":{"input_tokens":5,"output_tokens":)" +
           std::to_string(output) + "}}}\n";
  };
  // 24 logs of 1, 8, … up to 162 lines are spread over three project directories. Response ids
  // repeat modulo 40, so many keys recur within and across logs.
  for (int number = 0; number < 24; ++number) {
    std::string content;
    // Responses shared between logs, some copies larger, some equal: the
    // copy kept is the first of the largest, at the place of the first.
    for (int line = 0; line < 1 + number * 7; ++line) {
      content += copy((number * 5 + line) % 40, (line * 13 + number) % 9, number);
    }
    log("p" + std::to_string(number % 3) + "/s" + std::to_string(number) + ".jsonl", content);
  }

  // The expected events replay the merging rule one line at a time, in find_logs order. A key
  // keeps the place where it first appeared, and a copy replaces it only when its token total is
  // strictly larger. Every generated line parses, so event is used without a check.
  std::vector<UsageEvent> expected;
  std::map<std::string, size_t> kept;
  for (const FoundLog& found : find_logs(home.path() / ".claude/projects", ".jsonl")) {
    std::istringstream lines(read_file(found.path));
    for (std::string line; std::getline(lines, line);) {
      std::optional<UsageEvent> event = collector._parse_claude_line(line, found.path);
      const auto total = [](const UsageEvent& e) { return e.input_tokens + e.output_tokens + e.cache_tokens; };
      const auto at = kept.find(event->event_key);
      if (at == kept.end()) {
        kept[event->event_key] = expected.size();
        expected.push_back(*event);
      } else if (total(*event) > total(expected[at->second])) {
        expected[at->second] = *event;
      }
    }
  }
  EXPECT_EQ(collector.claude_events(), expected);
}

// Each huge line carries 17 << 20 'x' characters of content. Both are passed over: the one in the
// middle, and the last one even though it has no break.
TEST_F(ClaudeReader, HugeLinesArePassedOverAlsoWhenLast) {
  const std::string huge = R"({"uuid":"huge","timestamp":"t","message":{"usage":{"input_tokens":1},)"
                           R"("content":")" + std::string(17 << 20, 'x') + "\"}}";
  const std::string path = log("p/s1.jsonl", huge + "\n" + usage_line("after") + "\n" + huge);
  EXPECT_EQ(keys_of_poll(), std::vector<std::string>{"after"});
  // Two huge lines plus "after" plus two line breaks is the whole file, so the oversized last line
  // is not retried.
  EXPECT_EQ(committed(path), static_cast<int64_t>(2 * huge.size() + usage_line("after").size() + 2));
}

// The key is the message id and requestId joined as "m:r", or the message id alone. When the
// message id is empty or null, the uuid is used, then the requestId.
TEST_F(ClaudeReader, ResponseKeys) {
  static const struct {
    const char* line;
    const char* key;
  } CASES[] = {
      {R"({"uuid":"u","requestId":"r","message":{"id":"m","usage":{"input_tokens":1}}})", "m:r"},
      {R"({"uuid":"u","message":{"id":"m","usage":{"input_tokens":1}}})", "m"},
      {R"({"uuid":"u","requestId":"r","message":{"id":"","usage":{"input_tokens":1}}})", "u"},
      {R"({"requestId":"r","message":{"id":null,"usage":{"input_tokens":1}}})", "r"},
  };
  for (const auto& c : CASES) {
    const auto event = collector._parse_claude_line(c.line, LOG_PATH);
    ASSERT_TRUE(event) << c.line;
    EXPECT_EQ(event->event_key, c.key) << c.line;
  }
}

TEST_F(ClaudeReader, PricingDetailsOfTheUsage) {
  static const struct {
    const char* usage;
    double cost;
  } CASES[] = {
      // claude-opus-4-7: 5 in, 25 out, 6.25 5-minute write, 10 one-hour write, fast x6.
      {R"("input_tokens":1000000)", 5.0},
      {R"("input_tokens":1000000,"speed":"fast")", 30.0},
      {R"("input_tokens":1000000,"speed":"standard")", 5.0},
      {R"("cache_creation_input_tokens":3000000)", 18.75},
      {R"("cache_creation_input_tokens":3000000,"cache_creation":)"
       R"({"ephemeral_5m_input_tokens":1000000,"ephemeral_1h_input_tokens":2000000})",
       26.25},
      // Without both halves of the split, everything is a 5-minute write.
      {R"("cache_creation_input_tokens":3000000,"cache_creation":{"ephemeral_1h_input_tokens":2000000})",
       18.75},
      {R"("cache_creation_input_tokens":3000000,"cache_creation":"odd")", 18.75},
  };
  for (const auto& c : CASES) {
    const std::string line = std::string(R"({"message":{"model":"claude-opus-4-7","usage":{)") +
                             c.usage + "}}}";
    const auto event = collector._parse_claude_line(line, LOG_PATH);
    ASSERT_TRUE(event) << line;
    EXPECT_DOUBLE_EQ(event->cost_usd, c.cost) << line;
  }
}

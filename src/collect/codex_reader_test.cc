/*
 * Tests CodexReader through the SourceTest fixture, which writes session files below a temporary
 * Codex folder and reads them with a reader built from the fixture's configuration, prices and
 * clock. The helpers build the JSONL records a session holds. parent_history gives three requests,
 * each written twice, plus a token count with no usage and a redacted one, neither of which yields
 * an event. The tests check four things: copies in resumed and forked files count once, the model
 * comes from the latest turn context, a restarted reader picks up at its committed position, and a
 * partial last line waits while discard_staged rereads.
 */
#include "collect/codex_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/price_list.h"
#include "testing/source_test.h"
#include "testing/temp_dir.h"

namespace {

// Every file sits in a day folder below "sessions", since the reader looks at any depth; one test
// also uses other day folders.
const char* const DAY = "sessions/2026/05/04/";
const char* const PARENT = "rollout-2026-05-04T10-00-00-11111111-2222-3333-4444-555555555555.jsonl";

// Input (cached inside) and output (reasoning inside) of one request.
struct Counts {
  int64_t input, cached, output;
};

// total_tokens is input plus output, with reasoning fixed at 0; for R2 that gives 12,700.
std::string usage_json(Counts c) {
  return R"({"input_tokens":)" + std::to_string(c.input) + R"(,"cached_input_tokens":)" +
         std::to_string(c.cached) + R"(,"output_tokens":)" + std::to_string(c.output) +
         R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(c.input + c.output) + "}";
}

// The payload id is what the events carry as session_id.
std::string session_meta(const char* id) {
  return R"({"timestamp":"2026-05-04T10:00:00.000Z","type":"session_meta","payload":{"id":")" +
         std::string(id) + R"(","cwd":"/w","originator":"codex_cli_rs","cli_version":"0.58.0"}})" "\n";
}

std::string turn_context(const char* model) {
  return R"({"timestamp":"2026-05-04T10:00:01.000Z","type":"turn_context","payload":{"cwd":"/w",)"
         R"("approval_policy":"on-request","model":")" + std::string(model) + R"(","effort":"medium"}})" "\n";
}

std::string user_message(const char* text) {
  return R"({"timestamp":"2026-05-04T10:00:02.000Z","type":"response_item","payload":{"type":"message",)"
         R"("role":"user","content":[{"type":"input_text","text":")" + std::string(text) + R"("}]}})" "\n";
}

// A token count: the running total of the writing process, and the request's own usage.
std::string token_count(const char* time, Counts total, Counts last) {
  // Only the time of day varies; it becomes the event's occurred_at with a "Z" appended, as the
  // first test checks.
  return R"({"timestamp":"2026-05-04T)" + std::string(time) +
         R"(Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)" +
         usage_json(total) + R"(,"last_token_usage":)" + usage_json(last) +
         R"(,"model_context_window":272000},"rate_limits":{"primary":{"used_percent":3.0}}}})" "\n";
}

// "info" is null, so this token count carries no usage; the first test's total of three events
// shows it adds none.
const std::string RATE_LIMITS_ONLY =
    R"({"timestamp":"2026-05-04T10:00:03.000Z","type":"event_msg","payload":{"type":"token_count",)"
    R"("info":null,"rate_limits":{"primary":{"used_percent":2.0}}}})" "\n";
// Both usages are texts instead of objects, so this count also yields no event.
const std::string REDACTED =
    R"({"timestamp":"2026-05-04T10:00:03.000Z","type":"event_msg","payload":{"type":"token_count",)"
    R"("info":{"total_token_usage":"[REDACTED]","last_token_usage":"[REDACTED]"}}})" "\n";

// The parent session: three requests, versions 0.58 to 0.105 writing each event twice.
const Counts R1{10'000, 0, 500}, R2{12'000, 9'000, 700}, R3{15'000, 11'000, 900};
// The running totals grow by each request: T2 is {22,000, 9,000, 1,200} and T3 is {37,000, 20,000,
// 2,100}.
const Counts T1 = R1;
const Counts T2{T1.input + R2.input, T1.cached + R2.cached, T1.output + R2.output};
const Counts T3{T2.input + R3.input, T2.cached + R3.cached, T2.output + R3.output};

// The turn context comes before every count, so all three requests are priced as gpt-5-codex.
std::string parent_history() {
  return session_meta("11111111-2222-3333-4444-555555555555") + turn_context("gpt-5-codex") +
         user_message("fix the build") + RATE_LIMITS_ONLY + token_count("10:00:05", T1, R1) +
         token_count("10:00:05", T1, R1) + token_count("10:01:00", T2, R2) +
         token_count("10:01:00", T2, R2) + REDACTED + token_count("10:02:00", T3, R3) +
         token_count("10:02:00", T3, R3);
}

using CodexReaderTest = SourceTest<CodexReader>;

// Cached tokens are part of input, so each request adds input plus output; R1 to R3 give 10,500 +
// 12,700 + 15,900 = 39,100.
int64_t total_of(std::initializer_list<Counts> requests) {
  int64_t total = 0;
  for (const Counts& c : requests) total += c.input + c.output;
  return total;
}

TEST_F(CodexReaderTest, RequestBecomesOneEventWithCachedInputApart) {
  home.write(std::string(DAY) + PARENT, parent_history());
  const std::vector<UsageEvent> events = read();
  ASSERT_EQ(events.size(), 3u);
  const UsageEvent& second = events[1];
  EXPECT_EQ(second.source, "codex");
  EXPECT_EQ(second.session_id, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(second.model, "gpt-5-codex");
  // The event's input excludes the cached part: 12,000 − 9,000.
  EXPECT_EQ(second.input_tokens, 3'000);
  EXPECT_EQ(second.cache_tokens, 9'000);
  EXPECT_EQ(second.output_tokens, 700);
  EXPECT_EQ(second.estimated, 0);
  EXPECT_EQ(second.occurred_at, "2026-05-04T10:01:00Z");
  // gpt-5-codex: 1.25 in, 0.125 cached, 10 out per million.
  EXPECT_DOUBLE_EQ(second.cost_usd, 0.00375 + 0.001125 + 0.007);
  // Six token counts on disk (each written twice), three requests.
  EXPECT_EQ(token_total(events), total_of({R1, R2, R3}));
}

// The parent's three (total, own usage) pairs appear in three files, and each file then adds one
// request of its own.
TEST_F(CodexReaderTest, ResumedAndForkedFilesCountEachRequestOnce) {
  home.write(std::string(DAY) + PARENT, parent_history());
  // A resumed session: a full copy of the parent's records, then a running
  // total that starts again.
  const Counts R4{20'000, 14'000, 1'000};
  // The resumed running total restarts at R4, so the pair (R4, R4) matches nothing in the parent
  // and counts as a new request.
  home.write(std::string(DAY) + "rollout-2026-05-04T11-00-00-66666666-2222-3333-4444-555555555555.jsonl",
             parent_history() + turn_context("gpt-5.1-codex") + token_count("11:00:00", R4, R4) +
                 token_count("11:00:00", R4, R4));
  // A sub-agent: the parent's history, then counting on from its total.
  const Counts R5{8'000, 2'000, 300};
  // The sub-agent's total continues from T3, so its pair is new as well.
  const Counts T5{T3.input + R5.input, T3.cached + R5.cached, T3.output + R5.output};
  home.write("sessions/2026/05/05/rollout-2026-05-05T09-00-00-77777777-2222-3333-4444-555555555555.jsonl",
             parent_history() + token_count("12:00:00", T5, R5));

  const std::vector<UsageEvent> events = read();
  // Three parent requests counted once, plus R4 and R5.
  EXPECT_EQ(events.size(), 5u);
  EXPECT_EQ(token_total(events), total_of({R1, R2, R3, R4, R5}));
  for (const UsageEvent& event : events) {
    if (event.occurred_at == "2026-05-04T11:00:00Z") {
      // The later turn context in the resumed file applies only to the request after it.
      EXPECT_EQ(event.model, "gpt-5.1-codex");
    }
  }

  // A later poll that finds the copies again in a new fork sends them under the same keys.
  std::vector<std::string> keys;
  for (const UsageEvent& event : events) keys.push_back(event.event_key);
  // This fourth copy of the parent is read at a later poll; any event it gives must reuse a key
  // from the first poll.
  home.write("sessions/2026/05/06/rollout-2026-05-06T09-00-00-88888888-2222-3333-4444-555555555555.jsonl",
             parent_history());
  for (const UsageEvent& event : read()) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), event.event_key), keys.end()) << event.event_key;
  }
}

TEST_F(CodexReaderTest, ModelIsTheLatestTurnContextOrUnknown) {
  // With one million tokens each way and none cached, the cost is the model's input rate plus its
  // output rate per million.
  const Counts R{1'000'000, 0, 1'000'000};
  static const struct {
    const char* context;
    std::optional<std::string> model;
    double cost;
  } CASES[] = {
      {nullptr, std::nullopt, 1.25 + 10},  // version 0.34 writes no turn context
      {"gpt-5.1-codex-mini", "gpt-5.1-codex-mini", 0.25 + 2},
      {"o4-mini", "o4-mini", 1.10 + 4.40},
      {"qwen3-coder:30b", "qwen3-coder:30b", 1.25 + 10},  // through a local model server
      {"gpt-5.4", "gpt-5.4", 5 + 22.50},  // over 272,000 input tokens: the long rates
  };
  for (const auto& c : CASES) {
    // A fresh folder and reader per case, so no position from an earlier case applies.
    TempDir codex_home;
    codex_home.write(std::string(DAY) + PARENT,
                     (c.context ? turn_context(c.context) : std::string()) +
                         token_count("10:00:05", R, R));
    CodexReader fresh(cfg, codex_home.path(), prices, clock);
    const std::vector<UsageEvent> events = fresh.read();
    ASSERT_EQ(events.size(), 1u) << (c.context ? c.context : "none");
    EXPECT_EQ(events[0].model, c.model);
    EXPECT_DOUBLE_EQ(events[0].cost_usd, c.cost) << (c.context ? c.context : "none");
  }
}

TEST_F(CodexReaderTest, NextRunReadsOnlyAppendedLinesWithTheModelBeforeThem) {
  const std::string file = std::string(DAY) + PARENT;
  home.write(file, parent_history());
  EXPECT_EQ(read().size(), 3u);
  // Commits the positions into the configuration and builds a new reader that starts from them.
  commit_and_restart();
  ASSERT_TRUE(cfg["codex_positions"].is_object());

  const Counts R4{1'000'000, 0, 0};
  // T4 continues from T3, so the appended count is a new request.
  const Counts T4{T3.input + R4.input, T3.cached, T3.output};
  home.append(file, token_count("10:05:00", T4, R4));
  const std::vector<UsageEvent> events = read();
  ASSERT_EQ(events.size(), 1u);
  // The appended line has no turn context; the model comes from the one stored with the committed
  // position.
  EXPECT_EQ(events[0].model, "gpt-5-codex");
  // 1,000,000 uncached input tokens at 1.25 per million; there is no output.
  EXPECT_DOUBLE_EQ(events[0].cost_usd, 1.25);
}

TEST_F(CodexReaderTest, UnfinishedLastLineIsReadAtTheNextPollAndDiscardReadsAgain) {
  const std::string file = std::string(DAY) + PARENT;
  const std::string whole = token_count("10:00:05", R1, R1);
  // The first 100 bytes of a record with no newline: no event, and the position must not pass it.
  home.write(file, turn_context("gpt-5") + whole.substr(0, 100));
  EXPECT_TRUE(read().empty());
  home.write(file, turn_context("gpt-5") + whole);
  EXPECT_EQ(read().size(), 1u);
  // Drops the position the last read staged, so the next read finds the same request again.
  reader().discard_staged();
  EXPECT_EQ(read().size(), 1u);
  // That reread staged its position again, so nothing is left.
  EXPECT_TRUE(read().empty());
}

}  // namespace

/*
 * Checks GeminiReader on chat files written into a temporary home. The helpers build chat text;
 * each test writes files, calls read() and compares the events it returns. Later tests cover state
 * kept between reads: committed stamps and sent totals, rewrites that change a file's stamp, a
 * file caught half-written, and staged state that is discarded instead of committed.
 */
#include "collect/gemini_reader.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/price_list.h"
#include "testing/source_test.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A hash-named project folder. A chat kept here and also under the readable folder must still
// count once, since replies are keyed by message id only.
const char* const HASH_CHATS =
    ".gemini/tmp/9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08/chats/";
const char* const READABLE_CHATS = ".gemini/tmp/quellmark/chats/";
const char* const SESSION = "session-2026-01-10T10-00-5f2c1a7e";

// total() leaves out cached, which lies inside input, as Reply::token_total does; the expected
// sums in the tests use it.
struct Tokens {
  int64_t input, output, cached, thoughts, tool;
  int64_t total() const { return input + output + thoughts + tool; }
};

std::string user(const char* id) {
  return R"({"id":")" + std::string(id) +
         R"(","timestamp":"2026-01-10T10:00:00.000Z","type":"user","content":[{"text":"fix it"}]})";
}

// The "total" field is written too, but the reader never reads it and sums the counts itself.
std::string reply(const char* id, const char* time, Tokens t, const char* model = "gemini-2.5-pro") {
  return R"({"id":")" + std::string(id) + R"(","timestamp":"2026-01-10T)" + time +
         R"(Z","type":"gemini","content":"done","thoughts":[{"subject":"s","description":"d"}],)"
         R"("tokens":{"input":)" + std::to_string(t.input) + R"(,"output":)" + std::to_string(t.output) +
         R"(,"cached":)" + std::to_string(t.cached) + R"(,"thoughts":)" + std::to_string(t.thoughts) +
         R"(,"tool":)" + std::to_string(t.tool) + R"(,"total":)" + std::to_string(t.total()) +
         R"(},"model":")" + model + R"("})";
}

// A request cancelled before the reply: no tokens, and an alias for a model.
const std::string CANCELLED =
    R"({"id":"m-cancelled","timestamp":"2026-01-10T10:09:00.000Z","type":"gemini","content":"",)"
    R"("model":"auto-gemini-3"})";

std::string chat_json(const char* session_id, const std::vector<std::string>& messages) {
  std::string text = R"({"sessionId":")" + std::string(session_id) +
                     R"(","projectHash":"9f86d081","startTime":"2026-01-10T10:00:00.000Z",)"
                     R"("lastUpdated":"2026-01-10T10:10:00.000Z","messages":[)";
  for (size_t i = 0; i < messages.size(); ++i) text += (i ? ",\n" : "\n") + messages[i];
  return text + "\n]}";
}

// Totals: A is 12,000 + 300 + 150 = 12,450 with thoughts, B is 30,000 + 500 + 40 = 30,540 with
// tool tokens, and C is 5,100 with neither.
const Tokens A{12'000, 300, 8'000, 150, 0}, B{30'000, 500, 20'000, 0, 40}, C{5'000, 100, 0, 0, 0};

using GeminiReaderTest = SourceTest<GeminiReader>;

// Rewrites `relative` in place, as Gemini CLI does, and makes sure its
// modification time moves.
void rewrite(const TempDir& home, const std::string& relative, const std::string& text) {
  const fs::path file = home.write(relative, text);
  // A stamp is size plus nanosecond modification time, so an equal-size rewrite within the file
  // system's time resolution would otherwise look unchanged and be skipped.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
}

TEST_F(GeminiReaderTest, ReplyBecomesAnEventWithThoughtsAndToolsAsOutput) {
  home.write(std::string(READABLE_CHATS) + SESSION + ".json",
             chat_json("5f2c1a7e-0000-4000-8000-000000000001",
                       {user("m-1"), reply("m-2", "10:00:05.000", A), CANCELLED}));
  // The user message and the token-less cancelled reply are dropped, leaving m-2: input is 12,000
  // - 8,000 cached = 4,000, and output is 300 + 150 thoughts = 450.
  const std::vector<UsageEvent> events = read();
  ASSERT_EQ(events.size(), 1u);
  const UsageEvent& event = events[0];
  EXPECT_EQ(event.source, "gemini");
  EXPECT_EQ(event.session_id, "5f2c1a7e-0000-4000-8000-000000000001");
  EXPECT_EQ(event.model, "gemini-2.5-pro");
  EXPECT_EQ(event.input_tokens, 4'000);
  EXPECT_EQ(event.cache_tokens, 8'000);
  EXPECT_EQ(event.output_tokens, 450);
  EXPECT_EQ(event.event_key, "gemini:m-2");
  EXPECT_EQ(event.occurred_at, "2026-01-10T10:00:05.000Z");
  // gemini-2.5-pro: 1.25 in, 0.125 cached, 10 out per million.
  EXPECT_DOUBLE_EQ(event.cost_usd, 0.005 + 0.001 + 0.0045);
}

TEST_F(GeminiReaderTest, LongPromptPaysTheLongRatesForTheWholeRequest) {
  home.write(std::string(READABLE_CHATS) + SESSION + ".json",
             chat_json("s", {reply("m-1", "10:00:05.000", {200'004, 1'000, 0, 0, 0}),
                             reply("m-2", "10:00:06.000", {200'000, 1'000, 0, 0, 0})}));
  // Events sort by time, so m-1 comes first. The costs expect higher rates only above 200,000
  // input tokens: 200,004 at 2.5 and 1,000 at 15 per million for m-1, but 1.25 and 10 for m-2 at
  // exactly 200,000.
  const std::vector<UsageEvent> events = read();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_DOUBLE_EQ(events[0].cost_usd, 0.50001 + 0.015);
  EXPECT_DOUBLE_EQ(events[1].cost_usd, 0.25 + 0.01);
}

TEST_F(GeminiReaderTest, ChatUnderHashAndReadableFolderCountsOnce) {
  const std::string chat = chat_json("s", {user("m-1"), reply("m-2", "10:00:05.000", A),
                                           reply("m-3", "10:01:00.000", B)});
  home.write(std::string(HASH_CHATS) + SESSION + ".json", chat);
  home.write(std::string(READABLE_CHATS) + SESSION + ".json", chat);
  // A sub-agent's chat, and a resumed session under the same id: both count.
  home.write(std::string(READABLE_CHATS) + "5f2c1a7e-0000-4000-8000-000000000001/agent-1.json",
             chat_json("agent-1", {reply("m-4", "10:02:00.000", C, "gemini-2.5-flash")}));
  home.write(std::string(READABLE_CHATS) + "session-2026-01-10T11-00-5f2c1a7e.json",
             chat_json("s", {reply("m-5", "11:00:00.000", C)}));
  // Not a chat.
  home.write(".gemini/tmp/quellmark/logs.json", chat_json("s", {reply("m-6", "11:00:00.000", A)}));

  // m-2 and m-3 merge by id across both folders, m-4 and m-5 add one event each, and logs.json
  // lies outside any chats folder, so the sum is 12,450 + 30,540 + 2 x 5,100.
  const std::vector<UsageEvent> events = read();
  EXPECT_EQ(events.size(), 4u);
  EXPECT_EQ(token_total(events), A.total() + B.total() + 2 * C.total());
}

TEST_F(GeminiReaderTest, RewrittenChatSendsOnlyWhatIsNewOrLarger) {
  const std::string file = std::string(READABLE_CHATS) + SESSION + ".json";
  home.write(file, chat_json("s", {user("m-1"), reply("m-2", "10:00:05.000", A)}));
  ASSERT_EQ(read().size(), 1u);
  // Once m-2's stamp and total are committed, only what the rewrite adds should be sent.
  commit_and_restart();

  // Rewritten whole: the old reply again, unchanged, and a new one.
  rewrite(home, file, chat_json("s", {user("m-1"), reply("m-2", "10:00:05.000", A), user("m-3"),
                                reply("m-4", "10:01:00.000", B)}));
  std::vector<UsageEvent> events = read();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_key, "gemini:m-4");

  // Unchanged since: nothing; a file not yet parsable (caught mid-write): nothing, and later read.
  EXPECT_TRUE(read().empty());
  // Truncated JSON fails to parse, so the file's stamp is not staged and the next rewrite is read
  // as usual.
  rewrite(home, file, "{\"sessionId\":\"s\",\"messages\":[");
  EXPECT_TRUE(read().empty());
  rewrite(home, file, chat_json("s", {reply("m-2", "10:00:05.000", A), reply("m-4", "10:01:00.000", B),
                                reply("m-5", "10:02:00.000", C)}));
  events = read();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_key, "gemini:m-5");
}

TEST_F(GeminiReaderTest, JsonlChatWithSetLinesCountsEachMessageOnceAtItsLastCopy) {
  const Tokens a_before_tools{12'000, 300, 8'000, 150, 0};
  const Tokens a_after_tools{12'000, 300, 8'000, 150, 2'000};
  home.write(std::string(READABLE_CHATS) + SESSION + ".jsonl",
             std::string(R"({"sessionId":"s-jsonl","projectHash":"9f86d081","startTime":"2026-01-10T10:00:00.000Z"})") + "\n" +
                 user("m-1") + "\n" + reply("m-2", "10:00:05.000", a_before_tools) + "\n" +
                 R"({"$set":{"lastUpdated":"2026-01-10T10:00:06.000Z"}})" + "\n" +
                 reply("m-2", "10:00:05.000", a_after_tools) + "\n" +
                 // The whole message list replaced (a rewind), with one new reply.
                 R"({"$set":{"messages":[)" + user("m-1") + "," +
                 reply("m-2", "10:00:05.000", a_after_tools) + "," + reply("m-3", "10:01:00.000", B) +
                 "]}}\n" + CANCELLED + "\n");
  // Within a file the last copy of a message wins: m-2's line with 2,000 tool tokens replaces the
  // first, and the messages "$set" replays it and adds m-3. The header line has no "type", so it
  // sets the session.
  const std::vector<UsageEvent> events = read();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].session_id, "s-jsonl");
  // m-2 sorts first by time; its output is 300 + 150 + 2,000.
  EXPECT_EQ(events[0].output_tokens, 300 + 150 + 2'000);
  EXPECT_EQ(token_total(events), a_after_tools.total() + B.total());
}

TEST_F(GeminiReaderTest, DiscardedReadIsSentAgain) {
  home.write(std::string(READABLE_CHATS) + SESSION + ".json",
             chat_json("s", {reply("m-2", "10:00:05.000", A)}));
  ASSERT_EQ(read().size(), 1u);
  // Dropping the staged stamp and sent total makes the next read parse the file again and send m-2
  // again.
  reader().discard_staged();
  EXPECT_EQ(read().size(), 1u);
  reader().commit(cfg);
  EXPECT_EQ(cfg["gemini_sent"]["m-2"], A.total());
  EXPECT_TRUE(read().empty());
}

}  // namespace

#include "collect/collector.h"

#include <gtest/gtest.h>

#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace {

TEST(Collector, CommitKeepsOffsetOrderAndDropsJunk) {
  TempDir home;
  Config cfg = Config::parse(
      R"({"api_key": "k", "claude_offsets": {"/z": 5, "/bad": "x", "/a": 3}, "cursor_last_rowid": 9})");
  const FakeClock clock;
  Collector collector(cfg, home.path(), clock);
  EXPECT_EQ(collector.cursor_last_rowid(), 9);
  EXPECT_EQ(collector.claude_offsets().size(), 2u);

  ASSERT_TRUE(collector.commit());
  EXPECT_EQ(read_file(config_path(home.path())),
            "{\n"
            "  \"api_key\": \"k\",\n"
            "  \"claude_offsets\": {\n"
            "    \"/z\": 5,\n"
            "    \"/a\": 3\n"
            "  },\n"
            "  \"cursor_last_rowid\": 9\n"
            "}");
}

TEST(Collector, NothingEverSeenCommitsEmptyPositions) {
  TempDir home;
  Config cfg = Config::object();
  const FakeClock clock;
  Collector collector(cfg, home.path(), clock);
  ASSERT_TRUE(collector.commit());
  EXPECT_EQ(read_file(config_path(home.path())),
            "{\n  \"claude_offsets\": {},\n  \"cursor_last_rowid\": null\n}");
}

}  // namespace

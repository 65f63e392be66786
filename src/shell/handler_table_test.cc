/*
 * Checks how HandlerTable hands out ids, how it treats empty, unknown and removed ids, and that a
 * handler that removes itself mid-call finishes with its captures intact.
 */
#include "shell/handler_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HandlerTable, IdsCountFromZeroAndEmptyHandlersKeepTheirPlace) {
  HandlerTable<> entries;
  std::vector<std::string> ran;
  EXPECT_EQ(entries.add(nullptr), 0);
  EXPECT_EQ(entries.add([&] { ran.push_back("open"); }), 1);
  EXPECT_EQ(entries.add(nullptr), 2);
  EXPECT_EQ(entries.add([&] { ran.push_back("quit"); }), 3);

  EXPECT_FALSE(entries.has_handler(0));
  EXPECT_TRUE(entries.has_handler(1));
  EXPECT_FALSE(entries.has_handler(2));
  // Calling every id, empty ones included, must run only the two real handlers, in id order.
  for (const int id : {0, 1, 2, 3}) entries.call(id);
  EXPECT_EQ(ran, (std::vector<std::string>{"open", "quit"}));
}

TEST(HandlerTable, UnknownAndRemovedIdsDoNothing) {
  HandlerTable<int> timers;
  int calls = 0;
  const int id = timers.add([&](int) { ++calls; });
  // Negative, just-past-the-end and far-off ids must be ignored by all three methods.
  for (const int unknown : {-1, 1, 1000}) {
    EXPECT_FALSE(timers.has_handler(unknown)) << unknown;
    timers.call(unknown, unknown);
    timers.remove(unknown);
  }
  timers.remove(id);
  timers.call(id, id);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(timers.add([](int) {}), 1) << "ids are not reused";
}

TEST(HandlerTable, HandlerThatRemovesItselfRunsToItsEnd) {
  HandlerTable<int> timers;
  std::vector<int> seen;
  const std::string captured = "a capture that must outlive the removal";
  int first = -1;
  // The by-value capture lives inside the stored handler, so reading it after remove shows that
  // the shared_ptr copy in call keeps the handler alive.
  first = timers.add([&, captured](int id) {
    timers.remove(first);
    seen.push_back(id);
    seen.push_back(static_cast<int>(captured.size()));
  });
  timers.call(first, first);
  // The second call finds the slot empty and does nothing.
  timers.call(first, first);
  EXPECT_EQ(seen, (std::vector<int>{first, static_cast<int>(captured.size())}));
}

}  // namespace

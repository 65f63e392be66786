#include "shell/alert_answer.h"

#include <gtest/gtest.h>

namespace {

TEST(AlertAnswer, OnlyTheFirstButtonAcceptsAndOnlyAnAcceptedAnswerKeepsTheText) {
  // AppKit's responses: the buttons from 1000 on, NSModalResponseStop and
  // NSModalResponseAbort (the program quit while the dialog was open).
  static const struct {
    long response;
    bool accepted;
  } CASES[] = {{1000, true},   {1001, false},  {1002, false},
               {-1000, false}, {-1001, false}, {0, false}};
  for (const auto& c : CASES) {
    const TextInputResult answer = alert_answer(c.response, " sk-key\n");
    EXPECT_EQ(answer.accepted, c.accepted) << c.response;
    EXPECT_EQ(answer.text, c.accepted ? " sk-key\n" : "") << c.response;
  }
}

}  // namespace

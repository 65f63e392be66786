/*
 * Checks that codex_home_dir uses CODEX_HOME only when it is set and not empty.
 */
#include "config/home.h"

#include <gtest/gtest.h>

namespace {

TEST(CodexHome, TheVariableWhenSetElseInTheHomeDirectory) {
  static const struct {
    const char* variable;
    const char* folder;
  } CASES[] = {
      {nullptr, "/home/u/.codex"},
      {"", "/home/u/.codex"},
      {"/srv/codex", "/srv/codex"},
  };
  for (const auto& c : CASES) {
    // The streamed text names the failing case, since a null variable cannot be printed.
    EXPECT_EQ(codex_home_dir("/home/u", c.variable), c.folder) << (c.variable ? c.variable : "unset");
  }
}

}  // namespace

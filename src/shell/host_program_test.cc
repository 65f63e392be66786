/*
 * Checks program_of_process against the test binary's own name and against a pid with no /proc
 * entry.
 */
#include "shell/host_program.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(ProgramOfProcess, NamesTheProgramWithoutItsFolder) {
  EXPECT_EQ(program_of_process(::getpid()), "quellmark_shell_tests");
  EXPECT_EQ(program_of_process(-1), "");
}

}  // namespace

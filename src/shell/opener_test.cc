/*
 * Checks start_opener by putting an executable script named xdg-open first on PATH. The script
 * appends its argument count, each argument, and whether descriptor INHERITABLE_FD is open in its
 * own process to a log. Each test starts the opener, waits on the returned pid and compares the
 * log; TearDown puts PATH back.
 */
#include "shell/opener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"

namespace {

// Puts a recording "xdg-open" first on PATH for the test's life.
class OpenerTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    _saved_path = path ? path : "";
    log = bin.path() / "opened.log";
    // The script writes to the log by absolute path and looks at /proc/$$/fd of its own process,
    // so a "leaked-descriptor" line means the opener passed that descriptor down.
    const std::filesystem::path script =
        bin.write("xdg-open",
                  "#!/bin/sh\n"
                  "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done;\n"
                  "  if [ -e /proc/$$/fd/" +
                      std::to_string(INHERITABLE_FD) +
                      " ]; then echo leaked-descriptor; fi; } >> '" + log.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("PATH", (bin.path().string() + ":" + _saved_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", _saved_path.c_str(), 1); }

  static int wait_for(int pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static constexpr int INHERITABLE_FD = 57;
  TempDir bin;
  std::filesystem::path log;

 private:
  std::string _saved_path;
};

TEST_F(OpenerTest, AddressIsTheOnlyArgumentAndNoShellReadsIt) {
  static const char* const ADDRESSES[] = {
      "http://127.0.0.1:8080/dashboard.php",
      "https://q.example/dashboard.php#key=sk a;b'c\"$(touch pwned)`id`&&|*",
  };
  for (const char* address : ADDRESSES) {
    // The script appends, so the log is removed first and each address is checked alone.
    std::filesystem::remove(log);
    const std::optional<int> child = start_opener(address);
    ASSERT_TRUE(child) << address;
    EXPECT_EQ(wait_for(*child), 0) << address;
    // "argc=1" and a single arg line equal to the whole address show that it arrived as one
    // argument, neither split nor expanded.
    EXPECT_EQ(read_file(log), std::string("argc=1\narg=") + address + "\n") << address;
  }
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenerTest, OpenerInheritsNoDescriptorOfOurs) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // The script checks this exact number, so the open descriptor is copied to it.
  ASSERT_EQ(::dup2(fd, INHERITABLE_FD), INHERITABLE_FD);
  const std::optional<int> child = start_opener("https://q.example/");
  ::close(INHERITABLE_FD);
  ::close(fd);
  ASSERT_TRUE(child);
  wait_for(*child);
  EXPECT_EQ(read_file(log), "argc=1\narg=https://q.example/\n");
}

TEST_F(OpenerTest, MissingOpenerIsReportedAsNotStarted) {
  ::setenv("PATH", bin.path().string().c_str(), 1);
  // With PATH holding only bin and the script removed, no xdg-open can be found, so start_opener
  // returns an empty optional.
  std::filesystem::remove(bin.path() / "xdg-open");
  EXPECT_FALSE(start_opener("https://q.example/"));
}

}  // namespace

/*
 * Checks find_logs on trees built in temporary directories: which names are found at which depth,
 * the sizes reported, symbolic links to directories including cycles, names that are not valid
 * UTF-8, and a missing root.
 */
#include "collect/log_walk.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The paths found below `root`, relative to it, sorted.
std::vector<std::string> found(const fs::path& root) {
  // find_logs returns the file system's listing order, so the paths are made relative and sorted
  // before any comparison.
  std::vector<std::string> paths;
  for (const FoundLog& log : find_logs(root, ".jsonl")) {
    paths.push_back(fs::path(log.path).lexically_relative(root).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(LogWalk, FindsLogsAtAnyDepthAndSkipsHiddenNames) {
  const TempDir dir;
  // Of these, notes.txt and x.jsonl.bak lack the suffix at the end, while .hidden.jsonl, .jsonl
  // and everything under .hidden and .cache fall to the dot rule, which prunes whole directories
  // too.
  for (const char* file : {"top.jsonl", "p/a.jsonl", "p/s/sub/deep.jsonl", "p/notes.txt",
                           "p/.hidden.jsonl", ".hidden/a.jsonl", "p/.cache/b.jsonl",
                           "p/x.jsonl.bak", "p/.jsonl"}) {
    dir.write(file, "{}\n");
  }
  EXPECT_EQ(found(dir.path()),
            (std::vector<std::string>{"p/a.jsonl", "p/s/sub/deep.jsonl", "top.jsonl"}));
}

TEST(LogWalk, ReportsSizes) {
  const TempDir dir;
  dir.write("p/a.jsonl", "12345");
  const std::vector<FoundLog> logs = find_logs(dir.path(), ".jsonl");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].path, (dir.path() / "p/a.jsonl").string());
  // The size is the byte count at the walk, 5 here, and the path is the root joined by '/' to the
  // names below it.
  EXPECT_EQ(logs[0].size, 5);
}

TEST(LogWalk, FollowsDirectoryLinksAndEndsLinkCycles) {
  const TempDir dir;
  const TempDir elsewhere;
  elsewhere.write("linked/c.jsonl", "{}\n");
  dir.write("root/p/a.jsonl", "{}\n");
  fs::create_directory_symlink(elsewhere.path() / "linked", dir.path() / "root/p/link");
  // Two links back up the tree: without a guard the walk never ends.
  fs::create_directory_symlink(dir.path() / "root", dir.path() / "root/p/loop");
  fs::create_directory_symlink(dir.path() / "root/p", dir.path() / "root/p/self");
  // c.jsonl is reported under the link's name, not its target's. loop and self lead to directories
  // whose device and inode were already recorded, so each is dropped on entry.
  EXPECT_EQ(found(dir.path() / "root"), (std::vector<std::string>{"p/a.jsonl", "p/link/c.jsonl"}));
}

TEST(LogWalk, SkipsNamesThatAreNotUtf8) {
  const TempDir dir;
  dir.write("p/ok.jsonl", "{}\n");
  dir.write("p/bad\xff.jsonl", "{}\n");
  dir.write("dir\xc3/a.jsonl", "{}\n");
  // A directory whose name is not valid UTF-8 drops its whole subtree, a.jsonl included.
  EXPECT_EQ(found(dir.path()), std::vector<std::string>{"p/ok.jsonl"});
}

TEST(LogWalk, MissingRootGivesNothing) {
  const TempDir dir;
  EXPECT_TRUE(find_logs(dir.path() / "absent", ".jsonl").empty());
}

}  // namespace

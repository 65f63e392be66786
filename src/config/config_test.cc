/*
 * Tests the configuration file end to end in temporary home directories. They check the exact text
 * and the permissions of a fresh save, the place of unknown keys, non-ASCII escaping, and files
 * that load as empty. They also check that saves which fail leave the previous file whole. In one
 * test a forked child saves onto a tiny tmpfs, first filled to the last byte and then made
 * read-only.
 */
#include "config/config.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  // Keeps the permission and special bits and drops the file type bits.
  return info.st_mode & 07777;
}

TEST(ConfigFile, FreshInstallKeysAndFormat) {
  TempDir home;
  Config cfg = load_config(home.path());
  EXPECT_EQ(cfg, Config::object());
  cfg["backend"] = "https://example.test";
  cfg["api_key"] = "k";
  cfg["claude_offsets"] = Config::object();
  // A null value is written as JSON null, not dropped.
  cfg["cursor_last_rowid"] = nullptr;
  ASSERT_TRUE(save_config(cfg, home.path()));

  EXPECT_EQ(read_file(config_path(home.path())),
            "{\n"
            "  \"backend\": \"https://example.test\",\n"
            "  \"api_key\": \"k\",\n"
            "  \"claude_offsets\": {},\n"
            "  \"cursor_last_rowid\": null\n"
            "}");
  EXPECT_EQ(mode_of(app_dir(home.path())), 0700u);
  EXPECT_EQ(mode_of(config_path(home.path())), 0600u);
  // No temporary file is left once the rename has succeeded.
  EXPECT_FALSE(fs::exists(config_path(home.path()).string() + ".tmp"));
}

TEST(ConfigFile, UnknownKeysKeepTheirPlace) {
  TempDir home;
  home.write(".quellmark/config.json",
             R"({"zeta": [1, {"b": 2, "a": 1}], "api_key": "old", "alpha": true})");
  Config cfg = load_config(home.path());
  cfg["api_key"] = "new";
  // The initializer list puts "/b" before "/a", so the expected text shows insertion order rather
  // than sorted keys.
  cfg["claude_offsets"] = {{"/b", 2}, {"/a", 1}};
  ASSERT_TRUE(save_config(cfg, home.path()));

  EXPECT_EQ(read_file(config_path(home.path())),
            "{\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": 2,\n"
            "      \"a\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"api_key\": \"new\",\n"
            "  \"alpha\": true,\n"
            "  \"claude_offsets\": {\n"
            "    \"/b\": 2,\n"
            "    \"/a\": 1\n"
            "  }\n"
            "}");
}

TEST(ConfigFile, NonAsciiIsEscapedAndReadsBack) {
  TempDir home;
  Config cfg = Config::object();
  const std::string path = "/home/j\u00f6rg/\u65e5\u672c/\U0001F600.jsonl";
  cfg["claude_offsets"] = {{path, 7}};
  ASSERT_TRUE(save_config(cfg, home.path()));

  const std::string text = read_file(config_path(home.path()));
  // The emoji lies outside the Basic Multilingual Plane, so it is written as a UTF-16 surrogate
  // pair in lower-case hex.
  EXPECT_NE(text.find(R"("/home/j\u00f6rg/\u65e5\u672c/\ud83d\ude00.jsonl": 7)"), std::string::npos)
      << text;
  // Every byte of the written file is below 0x80.
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  // Reading the file back decodes the escapes to the same UTF-8 key.
  EXPECT_EQ(load_config(home.path())["claude_offsets"][path], 7);
}

TEST(ConfigFile, UnusableFilesLoadAsEmpty) {
  // The cases cover an array, a number and a string at the top level, a truncated object, an empty
  // file and bytes that are not valid UTF-8.
  static const char* const CASES[] = {"[1, 2]", "42", "\"text\"", "{\"a\": ", "", "\xff\xfe{}"};
  for (const char* content : CASES) {
    TempDir home;
    home.write(".quellmark/config.json", content);
    EXPECT_EQ(load_config(home.path()), Config::object()) << content;
  }
}

TEST(ConfigFile, FailedSaveLeavesPreviousFile) {
  TempDir home;
  Config cfg = {{"api_key", "first"}};
  ASSERT_TRUE(save_config(cfg, home.path()));
  const std::string before = read_file(config_path(home.path()));

  // A directory in place of the temporary file makes the write fail, for root too.
  fs::create_directory(config_path(home.path()).string() + ".tmp");
  cfg["api_key"] = "second";
  // Opening the temporary fails on a directory, so the save returns false before any rename.
  EXPECT_FALSE(save_config(cfg, home.path()));
  EXPECT_EQ(read_file(config_path(home.path())), before);
}

TEST(ConfigFile, UncreatableDirectoryFails) {
  TempDir home;
  // A plain file named ".quellmark" stands where the directory belongs.
  home.write(".quellmark", "a file where the directory should be");
  EXPECT_FALSE(save_config(Config{{"api_key", "k"}}, home.path()));
}

TEST(ConfigFile, StaleTemporaryFileIsReplaced) {
  TempDir home;
  home.write(".quellmark/config.json.tmp", "half a docu");
  ::chmod((home.path() / ".quellmark/config.json.tmp").c_str(), 0644);
  ASSERT_TRUE(save_config(Config{{"api_key", "k"}}, home.path()));
  EXPECT_EQ(load_config(home.path())["api_key"], "k");
  EXPECT_FALSE(fs::exists(home.path() / ".quellmark/config.json.tmp"));
}

// Configuration files no one should meet, each loaded without a crash; a
// save then never leaves a half-written file behind.
TEST(ConfigFile, BadFilesLoadAndTheNextSaveIsWhole) {
  // Saved with its indentation, a closed array nested 10,000 deep takes
  // 100 MB: 1,000 levels show the same in 1 MB.
  const std::string deep = std::string(1'000, '[') + std::string(1'000, ']');
  // 4 << 20 gives 4 MiB of 'x' inside one string value.
  const std::string huge = R"({"api_key": "k", "note": ")" + std::string(4 << 20, 'x') + "\"}";
  struct Case {
    const char* input;
    std::string content;
    const char* api_key;  // what loads, "" for an empty configuration
  };
  const Case CASES[] = {
      {"JSON nested 1,000 deep", R"({"api_key": "k", "deep": )" + deep + "}", "k"},
      {"JSON nested 10,000 deep, unclosed", std::string(10'000, '{'), ""},
      {"4 MB", huge, "k"},
      {"NUL bytes after the object", std::string("{\"api_key\": \"k\"}\0\0", 18), "k"},
      {"NUL bytes before the object", std::string("\0{\"api_key\": \"k\"}", 17), ""},
  };
  for (const Case& bad : CASES) {
    TempDir home;
    home.write(".quellmark/config.json", bad.content);
    Config cfg = load_config(home.path());
    // value() returns the fallback "" when the key is missing, which is what an empty
    // configuration gives.
    EXPECT_EQ(cfg.value("api_key", ""), bad.api_key) << bad.input;
    cfg["api_key"] = "saved";
    ASSERT_TRUE(save_config(cfg, home.path())) << bad.input;
    // After the save the file holds exactly the new text, with nothing left of the bad file.
    EXPECT_EQ(read_file(config_path(home.path())), config_text(cfg)) << bad.input;
  }
}

TEST(ConfigFile, DirectoryInPlaceOfTheFileLoadsEmptyAndIsNotReplaced) {
  TempDir home;
  // The save must fail here because rename cannot put a file in place of a non-empty directory,
  // and the temporary is then unlinked.
  fs::create_directories(config_path(home.path()) / "inside");
  EXPECT_EQ(load_config(home.path()), Config::object());
  EXPECT_FALSE(save_config(Config{{"api_key", "k"}}, home.path()));
  EXPECT_TRUE(fs::is_directory(config_path(home.path()) / "inside"));
  EXPECT_FALSE(fs::exists(config_path(home.path()).string() + ".tmp"));
}

TEST(ConfigFile, UnreadableFileLoadsEmpty) {
  // Root reads files whatever their mode, so this test cannot see an unreadable file when run as
  // root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir home;
  home.write(".quellmark/config.json", R"({"api_key": "k"})");
  ::chmod(config_path(home.path()).c_str(), 0);
  EXPECT_EQ(load_config(home.path()), Config::object());
}

// What the child process of FullOrReadOnlyDiskKeepsThePreviousFile found.
enum DiskCheck : int {
  disk_ok = 0,
  disk_no_mount = 2,  // no private mount namespace here: nothing was tried
  // Each later value is one more than the one before it and names the step where the child
  // stopped.
  disk_first_save_failed,
  disk_full_save_succeeded,
  disk_full_lost_file,
  disk_read_only_save_succeeded,
  disk_read_only_lost_file,
};

// In a mount namespace of its own, the data directory becomes a 64 KiB
// tmpfs: filled to the last byte, then read-only.
DiskCheck save_on_small_disk(const fs::path& home) {
  const fs::path dir = app_dir(home);
  fs::create_directories(dir);
  // unshare gives the child a mount table of its own, and marking "/" private recursively keeps
  // the tmpfs mount from reaching the host.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    return disk_no_mount;
  }
  const Config first = {{"api_key", "k"}, {"claude_offsets", {{"/a.jsonl", 10}}}};
  // The first save must succeed on the fresh tmpfs before the full and read-only cases mean
  // anything.
  if (!save_config(first, home)) return disk_first_save_failed;
  const std::string before = read_file(config_path(home));
  {
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    // Writes 4 KiB blocks until a write or flush fails, which leaves the tmpfs full.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  Config bigger = first;
  bigger["claude_offsets"]["/b.jsonl"] = 20;
  // The bigger text cannot fit in the temporary on the full disk, so this save must fail.
  if (save_config(bigger, home)) return disk_full_save_succeeded;
  // The file must still hold exactly the first save's text.
  if (read_file(config_path(home)) != before) return disk_full_lost_file;
  // The filler is removed so that the read-only save fails from the mount alone, not from lack of
  // space.
  fs::remove(dir / "filler");
  // A failed remount is reported as no mount, so the test is skipped rather than failed.
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return disk_no_mount;
  if (save_config(bigger, home)) return disk_read_only_save_succeeded;
  if (read_file(config_path(home)) != before) return disk_read_only_lost_file;
  return disk_ok;
}

TEST(ConfigFile, FullOrReadOnlyDiskKeepsThePreviousFile) {
  TempDir home;
  // The fork keeps the mount namespace change out of the test process itself.
  const pid_t child = ::fork();
  // _exit ends the child with the DiskCheck as its status and skips exit handlers and static
  // destructors.
  if (child == 0) ::_exit(save_on_small_disk(home.path()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal does not count as exited, so a crash fails this assertion.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == disk_no_mount) GTEST_SKIP() << "cannot mount a small tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), disk_ok);
}

}  // namespace

#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(ConfigFile, FreshInstallKeysAndFormat) {
  TempDir home;
  Config cfg = load_config(home.path());
  EXPECT_EQ(cfg, Config::object());
  cfg["backend"] = "https://example.test";
  cfg["api_key"] = "k";
  cfg["claude_offsets"] = Config::object();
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
  EXPECT_FALSE(fs::exists(config_path(home.path()).string() + ".tmp"));
}

TEST(ConfigFile, UnknownKeysKeepTheirPlace) {
  TempDir home;
  home.write(".quellmark/config.json",
             R"({"zeta": [1, {"b": 2, "a": 1}], "api_key": "old", "alpha": true})");
  Config cfg = load_config(home.path());
  cfg["api_key"] = "new";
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
  EXPECT_NE(text.find(R"("/home/j\u00f6rg/\u65e5\u672c/\ud83d\ude00.jsonl": 7)"), std::string::npos)
      << text;
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  EXPECT_EQ(load_config(home.path())["claude_offsets"][path], 7);
}

TEST(ConfigFile, UnusableFilesLoadAsEmpty) {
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
  EXPECT_FALSE(save_config(cfg, home.path()));
  EXPECT_EQ(read_file(config_path(home.path())), before);
}

TEST(ConfigFile, UncreatableDirectoryFails) {
  TempDir home;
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

}  // namespace

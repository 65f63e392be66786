/*
 * Tests that totals round-trip through a private file without touching the configuration or
 * leaving a temporary beside it, and that malformed, missing or blocked files give nothing or
 * false.
 */
#include "config/saved_totals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "testing/temp_dir.h"

namespace {

TEST(SavedTotals, RoundTripPrivatelyBesideTheUntouchedConfiguration) {
  TempDir home;
  ASSERT_TRUE(save_config(Config{{"api_key", "k"}}, home.path()));
  const std::string config_before = read_file(config_path(home.path()));

  ASSERT_TRUE(
      save_totals({.fetched_at = 1765800000.5, .today_usd = 1.25, .total_usd = 42.5}, home.path()));
  // A second save with other numbers shows the file is replaced rather than kept from the first
  // save.
  ASSERT_TRUE(
      save_totals({.fetched_at = 1765800030.5, .today_usd = 3.5, .total_usd = 44.75}, home.path()));
  const std::optional<SavedTotals> loaded = load_totals(home.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->fetched_at, 1765800030.5);
  EXPECT_EQ(loaded->today_usd, 3.5);
  EXPECT_EQ(loaded->total_usd, 44.75);

  struct stat info {};
  ASSERT_EQ(::stat(totals_path(home.path()).c_str(), &info), 0);
  // Masking with 07777 drops the file-type bits so only the permission bits are compared.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(config_path(home.path())), config_before);
  // No file named like the totals file plus ".tmp" may remain after the saves.
  EXPECT_FALSE(std::filesystem::exists(totals_path(home.path()).string() + ".tmp"));
}

TEST(SavedTotals, UnusableFilesLoadAsNothing) {
  // The empty text and "not json" fail parsing, the array is not an object, and the rest miss a
  // key or hold a non-number.
  const char* const cases[] = {
      "",
      "not json",
      "[1, 2, 3]",
      R"({"fetched_at": 1, "today_usd": 2})",
      R"({"fetched_at": 1, "today_usd": "2", "total_usd": 3})",
      R"({"fetched_at": null, "today_usd": 2, "total_usd": 3})",
  };
  for (const char* text : cases) {
    TempDir home;
    home.write(".quellmark/totals.json", text);
    EXPECT_FALSE(load_totals(home.path())) << text;
  }
  // A home with no app directory at all is the missing-file case.
  TempDir empty_home;
  EXPECT_FALSE(load_totals(empty_home.path()));
}

TEST(SavedTotals, UncreatableDirectoryFails) {
  TempDir home;
  // A plain file named .quellmark stops make_app_dir, so save_totals must return false.
  home.write(".quellmark", "a file where the directory belongs");
  EXPECT_FALSE(save_totals({.fetched_at = 1, .today_usd = 2, .total_usd = 3}, home.path()));
}

}  // namespace

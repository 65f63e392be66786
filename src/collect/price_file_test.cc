/*
 * Checks PriceFile: a missing file leaves the built-in list with no problem, valid rows add new
 * keys and replace built-in ones, any bad row or an unreadable path discards the whole file with
 * its reason, and refresh notices a file that appears, changes at equal size, or vanishes.
 */
#include "collect/price_file.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Relative to the home directory given to PriceFile.
const char* const FILE_NAME = ".quellmark/prices.txt";

// The input rate in dollars per million tokens that `prices` give `model` today.
double input_rate(const PriceFile& prices, const char* model) {
  // on(nullopt) takes the latest row; the rate is per token, so 1e6 turns it back into the table's
  // unit.
  return prices.prices().prices_for(model).on(std::nullopt).rates.in * 1e6;
}

TEST(PriceFile, MissingFileLeavesTheBuiltInList) {
  TempDir home;
  const PriceFile prices(home.path());
  EXPECT_EQ(prices.problem(), "");
  EXPECT_EQ(prices.prices().rows().size(), PriceList::built_in().rows().size());
}

TEST(PriceFile, RowsAddToAndReplaceTheBuiltInOnes) {
  TempDir home;
  home.write(FILE_NAME,
             "gpt-9 - 7 20 0.7 7 7 1\n"
             "opus-4-5 - 4 20 0.4 5 8 1\n");
  const PriceFile prices(home.path());
  EXPECT_EQ(prices.problem(), "");
  EXPECT_DOUBLE_EQ(input_rate(prices, "gpt-9"), 7);
  // The second row has the same key and no day as a built-in row, so it replaces it; a model name
  // holding that key between hyphens finds it, while the neighbouring key keeps its built-in 5.
  EXPECT_DOUBLE_EQ(input_rate(prices, "claude-opus-4-5-20251101"), 4);
  EXPECT_DOUBLE_EQ(input_rate(prices, "claude-opus-4-6"), 5);
}

TEST(PriceFile, BrokenFileIsIgnoredAsAWholeAndSaysWhy) {
  // The third text is not the table format at all; whitespace splits it into three columns, so it
  // fails on the column count.
  static const struct {
    const char* text;
    const char* problem;
  } CASES[] = {
      {"gpt-9 - 7 20 0.7 7 7 1\nopus-4-5 - 4 20 -0.4 5 8 1\n",
       "~/.quellmark/prices.txt ignored: line 2: a rate is missing or negative"},
      {"gpt-9 - 7 20 0.7 7 7\n",
       "~/.quellmark/prices.txt ignored: line 1: expected 8 or 14 columns, found 7"},
      {"{\"gpt-9\": {\"in\": 7}}\n",
       "~/.quellmark/prices.txt ignored: line 1: expected 8 or 14 columns, found 3"},
  };
  for (const auto& c : CASES) {
    TempDir home;
    home.write(FILE_NAME, c.text);
    const PriceFile prices(home.path());
    EXPECT_EQ(prices.problem(), c.problem) << c.text;
    // Nothing of the file is used, its valid rows neither.
    EXPECT_DOUBLE_EQ(input_rate(prices, "gpt-9"), 3) << c.text;
    EXPECT_DOUBLE_EQ(input_rate(prices, "claude-opus-4-5"), 5) << c.text;
  }
}

TEST(PriceFile, UnreadableFileIsIgnoredAndSaysSo) {
  TempDir home;
  fs::create_directories(home.path() / FILE_NAME);  // a directory where the file should be
  const PriceFile prices(home.path());
  EXPECT_EQ(prices.problem(), "~/.quellmark/prices.txt ignored: it cannot be read");
  EXPECT_EQ(prices.prices().rows().size(), PriceList::built_in().rows().size());
}

TEST(PriceFile, ChangesAreReadAtTheNextRefresh) {
  TempDir home;
  PriceFile prices(home.path());
  // The file appears after construction: refresh sees a stamp where there was none and reads it.
  const fs::path file = home.write(FILE_NAME, "gpt-9 - 7 20 0.70 7 7 1\n");
  prices.refresh();
  EXPECT_DOUBLE_EQ(input_rate(prices, "gpt-9"), 7);

  // "-7" is one character longer and "0.7" one shorter than before, so the size stays the same
  // while the rate turns negative.
  home.write(FILE_NAME, "gpt-9 - -7 20 0.7 7 7 1\n");
  // The same size: only the modification time tells the change.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
  prices.refresh();
  EXPECT_NE(prices.problem(), "");
  // The broken file is dropped whole, so the rate falls back to 3.
  EXPECT_DOUBLE_EQ(input_rate(prices, "gpt-9"), 3);

  fs::remove(file);
  // Removal makes the stamp nothing again, which differs from the last one; the reread finds no
  // file and clears the problem.
  prices.refresh();
  EXPECT_EQ(prices.problem(), "");
}

}  // namespace

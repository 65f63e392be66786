/*
 * Tests pin the family table's per-token doubles, check that a model name gets its family's rates
 * by table order with the default as fallback, and check that costs round to six decimals on the
 * exact binary value of the double.
 */
#include "collect/pricing.h"

#include <gtest/gtest.h>

#include "collect/usage_event.h"

namespace {

TEST(Pricing, PerTokenValuesAreTheExactDoubles) {
  EXPECT_EQ(PRICING[0].first, "opus");
  EXPECT_EQ(PRICING[0].second, (ModelRates{1.5e-05, 7.5e-05, 1.5e-06, 1.875e-05}));
  EXPECT_EQ(PRICING[1].first, "sonnet");
  EXPECT_EQ(PRICING[1].second, (ModelRates{3e-06, 1.5e-05, 3e-07, 3.75e-06}));
  EXPECT_EQ(PRICING[2].first, "haiku");
  EXPECT_EQ(PRICING[2].second, (ModelRates{8.000000000000001e-07, 4e-06, 8e-08, 1e-06}));
  // 0.80 / 1e6 lands one step above the double nearest 8e-07, so the table's division is what the
  // earlier check pins, not the literal.
  EXPECT_NE(PRICING[2].second.in, 8e-07);
  EXPECT_EQ(DEFAULT_PRICE, PRICING[1].second);
}

TEST(Pricing, FamilyMatching) {
  static const struct {
    const char* model;
    const char* family;
  } CASES[] = {
      {"claude-3-opus-20240229", "opus"},
      {"CLAUDE-HAIKU-3", "haiku"},
      {"Claude-Sonnet", "sonnet"},
      {"sonnet-with-opus-inside", "opus"},   // table order, not position in the name
      {"haiku-then-sonnet", "sonnet"},
      {"", "sonnet"},
      {"gpt-4o", "sonnet"},
  };
  for (const auto& c : CASES) {
    ModelRates expected = DEFAULT_PRICE;
    // The expected rates come straight from PRICING by family name; DEFAULT_PRICE stays only if
    // the named family is not in the table.
    for (const auto& [family, rates] : PRICING) {
      if (family == c.family) expected = rates;
    }
    EXPECT_EQ(price_for(c.model), expected) << c.model;
  }
}

TEST(Pricing, CostRoundsToSixDecimals) {
  static const struct {
    double cost;
    double rounded;
  } CASES[] = {
      {0.0, 0.0},
      {4.99e-07, 0.0},
      {5.01e-07, 1e-06},
      {0.0015000000000000002, 0.0015},
      {1.2345675, 1.234568},  // the double lies above the tie
      {0.0000035, 0.000003},  // the double lies below the tie
      {5e-07, 0.0},           // likewise, though it reads as the tie
      {123.4567894, 123.456789},
  };
  // Cases near a tie round by which side of the tie the stored double lies on, not by its decimal
  // spelling.
  for (const auto& c : CASES) EXPECT_EQ(round_cost(c.cost), c.rounded) << c.cost;
}

}  // namespace

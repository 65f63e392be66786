#pragma once

#include <span>
#include <string_view>

#include "collect/pricing.h"

// Rates of one model version, in dollars per token.
struct VersionPrice {
  ModelRates rates;        // cache_write is the 5-minute cache write
  double cache_write_1h;   // one-hour cache write
  double fast_multiplier;  // applied to every rate for "fast" responses; 1 when none
  // Above `long_prompt_over` prompt tokens (input + cache read + cache
  // writes) every token of the response is priced at the long rates;
  // 0 when the version has no such rule.
  long long long_prompt_over;
  ModelRates long_rates;
  double long_cache_write_1h;
};

struct PriceListRow {
  std::string_view key;  // matched inside the lower-cased model name
  VersionPrice price;
};

// The current price list, checked before the model families.
std::span<const PriceListRow> price_list();

// The prices of `model`, found as price_for finds its rates.
VersionPrice price_card_for(std::string_view model);

// usage_cost with the prices of the model already found.
double usage_cost(const VersionPrice& card, const TokenUsage& usage);

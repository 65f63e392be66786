#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

// Prices in US dollars per token.
struct ModelRates {
  double in;
  double out;
  double cache_read;
  double cache_write;

  bool operator==(const ModelRates&) const = default;
};

// Model families in matching order: the first family whose name occurs in
// the lower-cased model name wins.
inline constexpr std::array<std::pair<std::string_view, ModelRates>, 3> PRICING{{
    {"opus", {15 / 1e6, 75 / 1e6, 1.50 / 1e6, 18.75 / 1e6}},
    {"sonnet", {3 / 1e6, 15 / 1e6, 0.30 / 1e6, 3.75 / 1e6}},
    {"haiku", {0.80 / 1e6, 4 / 1e6, 0.08 / 1e6, 1 / 1e6}},
}};

// Rates for models that match no family, and for every Cursor event.
inline constexpr ModelRates DEFAULT_PRICE = PRICING[1].second;

// The latest rates for `model` in the built-in price list (see
// PriceList::prices_for in price_list.h).
ModelRates price_for(std::string_view model);

// The tokens of one response, as a Claude Code log reports them.
struct TokenUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_write = 0;  // all cache creation
  int64_t cache_read = 0;
  // Cache creation split into 5-minute and 1-hour writes, when reported.
  std::optional<std::pair<int64_t, int64_t>> cache_write_5m_1h;
  bool fast = false;  // the response was served in fast mode
};

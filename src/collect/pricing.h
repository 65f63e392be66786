#pragma once

#include <array>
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

// Rates for `model`; an empty name (also a missing one) gets DEFAULT_PRICE.
ModelRates price_for(std::string_view model);

#include "collect/pricing.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "collect/price_list.h"

namespace {

std::string lower_case(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Whether `key` occurs in `name` ending at its end or before a character
// that is not a letter or digit ("opus-5" in "opus-5-2026", not in "opus-55").
bool names_version(const std::string& name, std::string_view key) {
  for (size_t at = name.find(key); at != std::string::npos; at = name.find(key, at + 1)) {
    const size_t end = at + key.size();
    if (end == name.size() || !std::isalnum(static_cast<unsigned char>(name[end]))) return true;
  }
  return false;
}

VersionPrice family_price(const ModelRates& rates) {
  return {rates, 2 * rates.in, 1, 0, {}, 0};
}

}  // namespace

VersionPrice price_card_for(std::string_view model) {
  const std::string name = lower_case(model);
  const PriceListRow* best = nullptr;
  for (const PriceListRow& row : price_list()) {
    if ((!best || row.key.size() > best->key.size()) && names_version(name, row.key)) best = &row;
  }
  if (best) return best->price;
  for (const auto& [family, rates] : PRICING) {
    if (name.find(family) != std::string::npos) return family_price(rates);
  }
  return family_price(DEFAULT_PRICE);
}

ModelRates price_for(std::string_view model) { return price_card_for(model).rates; }

double usage_cost(std::string_view model, const TokenUsage& usage) {
  return usage_cost(price_card_for(model), usage);
}

double usage_cost(const VersionPrice& card, const TokenUsage& usage) {
  const int64_t prompt = usage.input + usage.cache_read + usage.cache_write;
  const bool long_prompt = card.long_prompt_over > 0 && prompt > card.long_prompt_over;
  ModelRates rates = long_prompt ? card.long_rates : card.rates;
  double write_1h = long_prompt ? card.long_cache_write_1h : card.cache_write_1h;
  if (usage.fast) {
    const double m = card.fast_multiplier;
    rates = {rates.in * m, rates.out * m, rates.cache_read * m, rates.cache_write * m};
    write_1h *= m;
  }
  double cost = static_cast<double>(usage.input) * rates.in +
                static_cast<double>(usage.output) * rates.out;
  if (usage.cache_write_5m_1h) {
    cost += static_cast<double>(usage.cache_write_5m_1h->first) * rates.cache_write;
    cost += static_cast<double>(usage.cache_write_5m_1h->second) * write_1h;
  } else {
    cost += static_cast<double>(usage.cache_write) * rates.cache_write;
  }
  return cost + static_cast<double>(usage.cache_read) * rates.cache_read;
}

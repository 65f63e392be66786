#include "collect/pricing.h"

#include <algorithm>
#include <string>

ModelRates price_for(std::string_view model) {
  std::string lower(model);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [family, rates] : PRICING) {
    if (lower.find(family) != std::string::npos) return rates;
  }
  return DEFAULT_PRICE;
}

/*
 * Gives a model's rates from the built-in price list's latest row.
 */
#include "collect/pricing.h"

#include "collect/price_list.h"

ModelRates price_for(std::string_view model) {
  return PriceList::built_in().prices_for(model).on(std::nullopt).rates;
}

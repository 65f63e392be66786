#include "collect/price_list.h"

#include <array>

namespace {

constexpr double M = 1e6;

constexpr VersionPrice plain(double in, double out, double read, double write_5m, double write_1h,
                             double fast = 1) {
  return {{in / M, out / M, read / M, write_5m / M}, write_1h / M, fast, 0, {}, 0};
}

constexpr VersionPrice with_long_prompt(VersionPrice base, long long over, ModelRates long_rates,
                                        double long_write_1h) {
  base.long_prompt_over = over;
  base.long_rates = {long_rates.in / M, long_rates.out / M, long_rates.cache_read / M,
                     long_rates.cache_write / M};
  base.long_cache_write_1h = long_write_1h / M;
  return base;
}

// Dollars per million tokens: in, out, cache read, cache write 5 min, cache
// write 1 h [, fast multiplier]. Platform price list of December 2026; a price
// change is a change of one line here.
constexpr std::array PRICE_LIST{
    PriceListRow{"fable-5-2", plain(8, 40, 0.20, 10, 16)},
    PriceListRow{"mythos-5-2", plain(8, 40, 0.20, 10, 16)},
    PriceListRow{"fable-5-1", plain(10, 50, 0.25, 12.50, 20)},
    PriceListRow{"mythos-5-1", plain(10, 50, 0.25, 12.50, 20)},
    PriceListRow{"fable-5", plain(10, 50, 1.00, 12.50, 20)},
    PriceListRow{"mythos-5", plain(10, 50, 1.00, 12.50, 20)},
    PriceListRow{"opus-5-5", plain(4, 20, 0.20, 5, 8, 2)},
    PriceListRow{"opus-5", plain(5, 25, 0.50, 6.25, 10, 2)},
    PriceListRow{"opus-4-8", plain(5, 25, 0.50, 6.25, 10, 2)},
    PriceListRow{"opus-4-7", plain(5, 25, 0.50, 6.25, 10, 6)},
    PriceListRow{"opus-4-6", plain(5, 25, 0.50, 6.25, 10, 6)},
    PriceListRow{"opus-4-5", plain(5, 25, 0.50, 6.25, 10)},
    PriceListRow{"sonnet-5-5", plain(2, 10, 0.10, 2.50, 4)},
    PriceListRow{"sonnet-5", plain(2, 10, 0.20, 2.50, 4)},
    PriceListRow{"sonnet-4-6", plain(3, 15, 0.30, 3.75, 6)},
    PriceListRow{"sonnet-4-5", with_long_prompt(plain(3, 15, 0.30, 3.75, 6), 200'000,
                                                {6, 22.50, 0.60, 7.50}, 12)},
    PriceListRow{"sonnet-4", with_long_prompt(plain(3, 15, 0.30, 3.75, 6), 200'000,
                                              {6, 22.50, 0.60, 7.50}, 12)},
    PriceListRow{"haiku-5-5", with_long_prompt(plain(0.10, 0.50, 0.01, 0.125, 0.20), 100'000,
                                               {0.50, 2.50, 0.05, 0.625}, 1.00)},
    PriceListRow{"haiku-4-5", plain(1, 5, 0.10, 1.25, 2)},
    PriceListRow{"3-haiku", plain(0.25, 1.25, 0.03, 0.30, 0.50)},
};

}  // namespace

std::span<const PriceListRow> price_list() { return PRICE_LIST; }

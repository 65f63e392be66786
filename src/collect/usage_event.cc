#include "collect/usage_event.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// For |cost| < 2^53, whose text fits the buffer.
double round_cost_by_printing(double cost) {
  // glibc's printf rounds on the exact binary value, ties to even, which is
  // the rounding we promise; strtod then gives the nearest double.
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", cost);
  return std::strtod(text, nullptr);
}

}  // namespace

double round_cost(double cost) {
  // Every double from 2^53 up is a whole number already (and the text of a
  // large one would not fit the printing buffer); not finite stays as it is.
  constexpr double WHOLE_NUMBERS_FROM = 0x1p53;
  if (!(std::fabs(cost) < WHOLE_NUMBERS_FROM)) return cost;

  // Every event is priced, so the common case avoids printing. `micros` is
  // cost * 1e6 rounded once; below 2^50 that rounding moves it by at most
  // 2^-4. When `micros` lies within 0.25 of the whole number `whole` (the
  // difference is computed exactly), the exact cost * 1e6 lies within
  // 0.3125 of it: `whole` is then its correct rounding, with no tie to break.
  // `whole` / 1e6 is a correctly rounded division of two exact doubles, so
  // it is the double nearest to the decimal, as reading it back would give.
  // Anything else (near a tie, or large) is printed.
  constexpr double EXACT_PRODUCT_LIMIT = 0x1p50;
  const double micros = cost * 1e6;
  if (std::fabs(micros) < EXACT_PRODUCT_LIMIT) {
    const double whole = std::round(micros);
    if (std::fabs(micros - whole) <= 0.25) return whole / 1e6;
  }
  return round_cost_by_printing(cost);
}

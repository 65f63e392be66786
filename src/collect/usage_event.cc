#include "collect/usage_event.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

double round_cost(double cost) {
  // Every event is rounded, and the exact path below costs more than the
  // rest of pricing. Away from a tie the scaled double decides alone: below
  // 2^32 its error is under 1e-6, far too small to cross a tie, and dividing
  // the whole number by 1e6 rounds correctly to the double nearest the decimal.
  const double scaled = cost * 1e6;
  if (std::fabs(scaled) < 0x1p32 && std::fabs(scaled - std::floor(scaled) - 0.5) > 1e-3) {
    return std::nearbyint(scaled) / 1e6;
  }
  // glibc's printf rounds on the exact binary value, ties to even, which is
  // the rounding we promise; strtod then gives the nearest double.
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", cost);
  return std::strtod(text, nullptr);
}

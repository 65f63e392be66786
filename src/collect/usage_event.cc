#include "collect/usage_event.h"

#include <cstdio>
#include <cstdlib>

double round_cost(double cost) {
  // glibc's printf rounds on the exact binary value, ties to even, which is
  // the rounding we promise; strtod then gives the nearest double.
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", cost);
  return std::strtod(text, nullptr);
}

#pragma once

#include <string>

#include "collect/clock.h"

// A clock that stands still, so one input always gives one result.
class FuzzClock : public Clock {
 public:
  double now() const override { return 1'765'800'000.0; }
  std::string local_hhmm(double) const override { return "12:00"; }
  std::string local_day(double) const override { return "2025-12-15"; }
};

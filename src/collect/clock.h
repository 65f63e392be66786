#pragma once

#include <string>

// The wall clock, handed to whatever needs "now" so tests can set the time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch, with fraction.
  virtual double now() const = 0;
  // `t` as local wall-clock time "%H:%M" (24-hour clock).
  virtual std::string local_hhmm(double t) const = 0;
  // The local calendar day of `t`, "%Y-%m-%d".
  virtual std::string local_day(double t) const = 0;
};

// The system clock and the process's local time zone.
class SystemClock : public Clock {
 public:
  double now() const override;
  std::string local_hhmm(double t) const override;
  std::string local_day(double t) const override;
};

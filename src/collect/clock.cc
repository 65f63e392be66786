/*
 * Implements SystemClock: now() is std::chrono's system time as fractional seconds, and both local
 * formatters run localtime_r and strftime.
 */
#include "collect/clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace {

std::string local_text(double t, const char* format) {
  // floor, not truncation, puts a time just before the epoch in the previous second.
  const auto seconds = static_cast<std::time_t>(std::floor(t));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[16];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

}  // namespace

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string SystemClock::local_hhmm(double t) const { return local_text(t, "%H:%M"); }

std::string SystemClock::local_day(double t) const { return local_text(t, "%Y-%m-%d"); }

#include "collect/timestamp.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "collect/clock.h"

namespace {

constexpr double MILLISECONDS_ABOVE = 1e12;

std::optional<std::string> utc_text(double epoch_seconds) {
  using namespace std::chrono;
  if (!std::isfinite(epoch_seconds)) return std::nullopt;
  // Round to whole microseconds first, so 0.9999999 s counts as the next second.
  double whole = std::floor(epoch_seconds);
  const double micros = std::nearbyint((epoch_seconds - whole) * 1e6);
  if (micros >= 1e6) whole += 1;
  // Years 1 to 9999 are what the four-digit format can say.
  constexpr double FIRST = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double LAST = 253402300799.0;   // 9999-12-31T23:59:59Z
  if (whole < FIRST || whole > LAST) return std::nullopt;

  const sys_seconds point{seconds(static_cast<long long>(whole))};
  const auto day = floor<days>(point);
  const year_month_day date{day};
  const hh_mm_ss time{point - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(time.hours().count()),
                long(time.minutes().count()), static_cast<long long>(time.seconds().count()));
  return text;
}

}  // namespace

std::optional<std::string> iso(Timestamp ts, const Clock& clock) {
  if (const auto* number = std::get_if<double>(&ts); number && *number != 0) {
    return utc_text(*number > MILLISECONDS_ABOVE ? *number / 1000.0 : *number);
  }
  if (auto* text = std::get_if<std::string>(&ts); text && !text->empty()) {
    return std::move(*text);
  }
  return utc_text(clock.now());
}

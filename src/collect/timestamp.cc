/*
 * Turns timestamps from source records into UTC text and reads the UTC day back out of such text.
 * iso picks a branch by the variant's alternative: nonzero numbers go through utc_text, non-empty
 * text passes through, and anything else uses the clock. utc_text rounds to whole microseconds,
 * carries into the next second when needed and then drops the fraction, and formats the result
 * with std::chrono calendar types. utc_day parses a date, an optional time and a zone with the
 * digits, skip and zone_minutes helpers. These helpers share one position that each one advances.
 * It then shifts the time by the zone offset before taking the day.
 */
#include "collect/timestamp.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "collect/clock.h"

namespace {

// Only numbers strictly above this count as milliseconds; 1e12 itself is read as seconds, which
// lies past the year 9999 and so gives nothing.
constexpr double MILLISECONDS_ABOVE = 1e12;

std::optional<std::string> utc_text(double epoch_seconds) {
  using namespace std::chrono;
  // NaN and infinities have no date, and the cast below could not take them.
  if (!std::isfinite(epoch_seconds)) return std::nullopt;
  // Round to whole microseconds first, so 0.9999999 s counts as the next second.
  double whole = std::floor(epoch_seconds);
  const double micros = std::nearbyint((epoch_seconds - whole) * 1e6);
  // For 1700000000.9999999 the fraction rounds to 1e6 microseconds, so whole becomes 1700000001
  // and the text ends in :21; a fraction of .5 stays in its own second.
  if (micros >= 1e6) whole += 1;
  // Years 1 to 9999 are what the four-digit format can say.
  constexpr double FIRST = -62135596800.0;  // 0001-01-01T00:00:00Z
  constexpr double LAST = 253402300799.0;   // 9999-12-31T23:59:59Z
  // The range is checked before the cast to long long, so the calendar conversion only ever sees
  // four-digit years.
  if (whole < FIRST || whole > LAST) return std::nullopt;

  const sys_seconds point{seconds(static_cast<long long>(whole))};
  // floor rather than truncation, so -1.5 s (whole -2) falls on 1969-12-31 with 23:59:58 left
  // within the day.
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
  // A zero counts as absent and takes the clock's time, like monostate.
  if (const auto* number = std::get_if<double>(&ts); number && *number != 0) {
    return utc_text(*number > MILLISECONDS_ABOVE ? *number / 1000.0 : *number);
  }
  if (auto* text = std::get_if<std::string>(&ts); text && !text->empty()) {
    // The text is moved out of the by-value parameter and is not checked as a date.
    return std::move(*text);
  }
  // Reached for monostate, zero and an empty text.
  return utc_text(clock.now());
}

namespace {

// Reads `width` decimal digits at `at`, moving past them.
std::optional<int> digits(std::string_view text, size_t& at, size_t width) {
  // All `width` characters must be there, so the single-digit month in "2026-3-12" fails at the
  // next dash rather than being read short.
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t end = at + width; at < end; ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    // At most four digits are read, so the value stays far below int's range.
    value = value * 10 + (text[at] - '0');
  }
  return value;
}

bool skip(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// The minutes east of UTC of a zone "Z", "+HH:MM", "+HHMM" or "+HH" at `at`
// that ends the text; 0 for no zone.
std::optional<int> zone_minutes(std::string_view text, size_t at) {
  if (at == text.size()) return 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    // Anything after the Z, as in "Zjunk", rejects the whole text.
    return at + 1 == text.size() ? std::optional<int>(0) : std::nullopt;
  }
  if (text[at] != '+' && text[at] != '-') return std::nullopt;
  const int sign = text[at++] == '-' ? -1 : 1;
  const auto hours = digits(text, at, 2);
  if (!hours) return std::nullopt;
  int minutes = 0;
  if (at < text.size()) {
    // The colon is optional, so "+HH:MM" and "+HHMM" both parse; a bare "+HH" ends the text and
    // never enters this branch.
    skip(text, at, ':');
    const auto mm = digits(text, at, 2);
    // Minutes must be two digits and must end the text.
    if (!mm || at != text.size()) return std::nullopt;
    minutes = *mm;
  }
  // For "-0130" this gives -90 minutes east.
  return sign * (*hours * 60 + minutes);
}

}  // namespace

std::optional<std::chrono::sys_days> utc_day(std::string_view text) {
  using namespace std::chrono;
  size_t at = 0;
  const auto y = digits(text, at, 4);
  // Dashes are required, so a compact "YYYYMMDD" date gives nothing.
  const bool dashed = y && skip(text, at, '-');
  const auto m = dashed ? digits(text, at, 2) : std::nullopt;
  const auto d = m && skip(text, at, '-') ? digits(text, at, 2) : std::nullopt;
  if (!d) return std::nullopt;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*m)),
                            day(static_cast<unsigned>(*d))};
  // Rejects dates the calendar lacks, such as 2025-02-29.
  if (!date.ok()) return std::nullopt;
  const sys_days day_start{date};
  if (at == text.size()) return day_start;

  if (text[at] != 'T' && text[at] != 't' && text[at] != ' ') return std::nullopt;
  ++at;
  const auto hh = digits(text, at, 2);
  const auto mm = hh && skip(text, at, ':') ? digits(text, at, 2) : std::nullopt;
  // Hours above 23 and minutes above 59 are rejected; seconds are checked below only for two
  // digits, since they do not enter the day computation.
  if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
  if (skip(text, at, ':') && !digits(text, at, 2)) return std::nullopt;
  if (skip(text, at, '.') || skip(text, at, ',')) {
    const size_t fraction = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A separator with no digits after it, as in "00.Z", rejects the text.
    if (at == fraction) return std::nullopt;
  }
  const auto east = zone_minutes(text, at);
  if (!east) return std::nullopt;
  // Subtracting the minutes east turns local time into UTC: 01:30+02:00 on 13 March becomes 23:30
  // on the 12th, and 22:30-02 on the 12th becomes 00:30 on the 13th.
  return floor<days>(day_start + hours(*hh) + minutes(*mm) - minutes(*east));
}

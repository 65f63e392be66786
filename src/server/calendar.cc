/*
 * Turns timestamps into local "YYYY-MM-DD" days with the date library's time-zone database.
 * Timestamps are parsed by hand into UTC seconds, converted with the zone's to_local and floored
 * to a day; zone lookups go through find_zone, which turns the library's exception for an unknown
 * name into null.
 */
#include "server/calendar.h"

#include <date/date.h>
#include <date/tz.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>

namespace {

// Callers test the null instead of handling the exception of locate_zone.
const date::time_zone* find_zone(std::string_view zone) {
  try {
    return date::locate_zone(zone);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string day_text(date::local_days day) {
  const date::year_month_day ymd(day);
  // Sixteen bytes hold the ten characters and the NUL, with room for a wider year.
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// Reads `count` digits of `text` at `at` into `value`.
bool digits(std::string_view text, size_t at, size_t count, int& value) {
  // Fails when the span runs past the text or from_chars stops before its end.
  if (at + count > text.size()) return false;
  const char* first = text.data() + at;
  const auto [end, error] = std::from_chars(first, first + count, value);
  return error == std::errc() && end == first + count;
}

// Seconds east of UTC from a "Z", "+HH:MM", "-HH:MM" or empty suffix.
std::optional<int> offset_seconds(std::string_view suffix) {
  if (suffix.empty() || suffix == "Z") return 0;
  int hours = 0, minutes = 0;
  // Only the exact six-character form passes: "+05:30" gives 19800 and "-05:30" gives -19800.
  if (suffix.size() != 6 || (suffix[0] != '+' && suffix[0] != '-') || suffix[3] != ':' ||
      !digits(suffix, 1, 2, hours) || !digits(suffix, 4, 2, minutes)) {
    return std::nullopt;
  }
  const int seconds = hours * 3600 + minutes * 60;
  return suffix[0] == '-' ? -seconds : seconds;
}

std::optional<date::sys_seconds> parse_utc(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The first digits call ensures four characters and the size test comes before text[4], so every
  // indexed separator lies within the text.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  size_t rest = 19;
  // Fraction digits are skipped, so the result keeps whole seconds only.
  if (rest < text.size() && text[rest] == '.') {
    ++rest;
    while (rest < text.size() && text[rest] >= '0' && text[rest] <= '9') ++rest;
  }
  const auto offset = offset_seconds(text.substr(rest));
  const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                 date::day(static_cast<unsigned>(day))};
  // The checks run after the offset is parsed; second 60 passes and simply adds onto the minute.
  if (!offset || !ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Subtracting the offset reaches UTC: "2025-12-15T10:00:00+02:00" gives 08:00:00 UTC.
  return date::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second - *offset);
}

}  // namespace

bool known_time_zone(std::string_view zone) { return find_zone(zone) != nullptr; }

std::string local_time_zone() {
  try {
    // current_zone throws when the machine's zone cannot be found, which gives "UTC".
    return std::string(date::current_zone()->name());
  } catch (const std::exception&) {
    return "UTC";
  }
}

std::optional<std::string> day_in_zone(std::string_view occurred_at, std::string_view zone) {
  const date::time_zone* tz = find_zone(zone);
  const auto utc = parse_utc(occurred_at);
  if (!tz || !utc) return std::nullopt;
  // to_local gives wall-clock time in the zone; flooring to days drops the time of day.
  return day_text(date::floor<date::days>(tz->to_local(*utc)));
}

std::string day_at(double unix_seconds, std::string_view zone) {
  const date::time_zone* tz = find_zone(zone);
  if (!tz) return "";
  // The cast cuts any fraction of a second toward zero.
  const date::sys_seconds utc{std::chrono::seconds(static_cast<int64_t>(unix_seconds))};
  return day_text(date::floor<date::days>(tz->to_local(utc)));
}

std::string days_before(std::string_view day, int count) {
  int year = 0, month = 0, dom = 0;
  digits(day, 0, 4, year);
  digits(day, 5, 2, month);
  digits(day, 8, 2, dom);
  const date::local_days start{date::year(year) / month / dom};
  // Counting back crosses month and year ends: "2025-03-01" with count 1 gives "2025-02-28".
  return day_text(start - date::days(count));
}

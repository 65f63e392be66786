/*
 * Tests iso: numbers read as seconds or milliseconds, the clock fallback, text passed through
 * unchanged, and the calendar limits. Tests utc_day: turning dates, times and zone offsets into a
 * UTC day, and rejecting malformed text.
 */
#include "collect/timestamp.h"

#include <gtest/gtest.h>

#include "testing/fakes.h"

namespace {

TEST(Iso, Numbers) {
  const FakeClock clock;
  static const struct {
    double ts;
    const char* text;
  } CASES[] = {
      {1e12 + 1, "2001-09-09T01:46:40Z"},
      {1700000000999.0, "2023-11-14T22:13:20Z"},
      {1700000000.9999999, "2023-11-14T22:13:21Z"},
      {1700000000.5, "2023-11-14T22:13:20Z"},
      {1.0, "1970-01-01T00:00:01Z"},
      {-1.5, "1969-12-31T23:59:58Z"},
  };
  // Each double converts to the Timestamp variant's double alternative, so the clock is never
  // consulted in these cases.
  for (const auto& c : CASES) EXPECT_EQ(iso(c.ts, clock), c.text) << c.ts;
}

TEST(Iso, ExactlyOneTrillionIsSeconds) {
  // As seconds, 1e12 lies beyond the year 9999; one more is read as milliseconds.
  const FakeClock clock;
  EXPECT_EQ(iso(1e12, clock), std::nullopt);
  EXPECT_EQ(iso(1e12 + 1, clock), "2001-09-09T01:46:40Z");
}

TEST(Iso, NothingZeroAndEmptyAreNow) {
  // The clock's quarter second is dropped in the text, just as a number's fraction is.
  const FakeClock clock(1765800000.25);
  // The three forms that mean "no time" all take the clock's value.
  const Timestamp NOW_CASES[] = {std::monostate{}, 0.0, std::string()};
  for (const Timestamp& ts : NOW_CASES) EXPECT_EQ(iso(ts, clock), "2025-12-15T12:00:00Z");
}

TEST(Iso, TextIsKeptAsItIs) {
  const FakeClock clock;
  EXPECT_EQ(iso(std::string("2025-01-02T03:04:05.678Z"), clock), "2025-01-02T03:04:05.678Z");
  EXPECT_EQ(iso(std::string("yesterday"), clock), "yesterday");
}

TEST(Iso, OutOfCalendarRangeGivesNothing) {
  const FakeClock clock;
  // 253402300800 is one second past 9999-12-31T23:59:59Z, the last second accepted.
  for (double ts : {1e300, -1e20, 253402300800.0}) EXPECT_EQ(iso(ts, clock), std::nullopt) << ts;
  EXPECT_EQ(iso(253402300799.0, clock), "9999-12-31T23:59:59Z");
}

TEST(UtcDay, TheDayInUtcOrNothing) {
  using namespace std::chrono;
  static const struct {
    const char* text;
    std::optional<year_month_day> day;
  } CASES[] = {
      {"2026-03-12T23:59:59.999Z", 2026y / 3 / 12},
      {"2026-03-13T00:00:00Z", 2026y / 3 / 13},
      {"2026-03-13", 2026y / 3 / 13},
      {"2026-03-13T01:30:00+02:00", 2026y / 3 / 12},  // 23:30 the day before in UTC
      {"2026-03-12T22:30:00-0130", 2026y / 3 / 13},
      {"2026-03-12T22:30-02", 2026y / 3 / 13},
      {"2026-03-12 22:30:00", 2026y / 3 / 12},  // no zone: UTC
      {"2024-02-29T00:00:00,5Z", 2024y / 2 / 29},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-3-12", std::nullopt},
      {"2026-03-12T25:00:00Z", std::nullopt},
      {"2026-03-12T10:00:00Zjunk", std::nullopt},
      {"2026-03-12T10:00:00.Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : CASES) {
    const auto day = utc_day(c.text);
    // ASSERT leaves the test on a mismatch, so the comparison below only runs when both sides hold
    // a day.
    ASSERT_EQ(day.has_value(), c.day.has_value()) << c.text;
    if (day) {
      EXPECT_EQ(year_month_day(*day), *c.day) << c.text;
    }
  }
}

}  // namespace

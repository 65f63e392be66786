#pragma once

#include <optional>
#include <string>
#include <string_view>

// Calendar days in an account's time zone (IANA names, from the system's
// time-zone database). Days are "YYYY-MM-DD" texts, which sort as dates.

bool known_time_zone(std::string_view zone);

// The zone this machine is set to, or "UTC" when it cannot be told.
std::string local_time_zone();

// The day in `zone` on which the UTC time `occurred_at` falls. The time is
// "YYYY-MM-DDTHH:MM:SS", optionally with a fraction of a second and a "Z" or
// "+HH:MM" / "-HH:MM" offset (none means UTC). nullopt for any other text or
// an unknown zone.
std::optional<std::string> day_in_zone(std::string_view occurred_at, std::string_view zone);

// The day in `zone` at `unix_seconds` ("" for an unknown zone).
std::string day_at(double unix_seconds, std::string_view zone);

// The day `count` days before `day` (a valid day text).
std::string days_before(std::string_view day, int count);

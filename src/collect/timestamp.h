#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

class Clock;

// A timestamp as a source record holds it: nothing (absent, null, false, or
// a value of no use such as an object), a number, or a text.
using Timestamp = std::variant<std::monostate, double, std::string>;

// The `occurred_at` text for `ts`:
// - nothing, zero or an empty text: the current UTC time;
// - a number: seconds since the Unix epoch, or milliseconds when it is
//   greater than 1e12, as UTC "%Y-%m-%dT%H:%M:%SZ" (fraction dropped);
// - any other text: unchanged.
// Returns nullopt for a number whose date lies outside the years 1 to 9999.
// Taken by value: a text handed over with std::move is returned without a copy.
std::optional<std::string> iso(Timestamp ts, const Clock& clock);

// The UTC day of an `occurred_at` text "YYYY-MM-DD", optionally followed by
// "T" or a space, a time "HH:MM[:SS[.fraction]]" and "Z" or an offset
// "+HH:MM", "+HHMM" or "+HH" (a time without zone counts as UTC). Nothing
// for any other text.
std::optional<std::chrono::sys_days> utc_day(std::string_view text);

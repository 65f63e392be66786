#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The single-line JSON text we send and measure: ", " between members and
// elements, ": " after a key, pure ASCII (other characters as lower-case
// \uXXXX escapes, surrogate pairs beyond U+FFFF), integers as integers and
// doubles in their shortest round-trip form (see shortest_double).
// Invalid UTF-8 in a text is written as U+FFFD.
std::string json_text(const nlohmann::ordered_json& value);

// The shortest decimal text that reads back to `value`, in the usual notation
// of JSON writers: exponent form below 1e-4 or from 1e16 ("1.5e-05", "1e+16"),
// otherwise positional with at least one decimal ("0.0015", "12.0", "0.0").
std::string shortest_double(double value);

// Appends `text` as a quoted, ASCII-only JSON string.
void append_json_string(std::string& out, const std::string& text);

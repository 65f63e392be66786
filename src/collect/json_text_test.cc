/*
 * Tests shortest_double's notation at the boundaries of its exponent form, and the exact text that
 * json_text and append_json_string produce.
 */
#include "collect/json_text.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(JsonText, ShortestDoubleNotation) {
  static const struct {
    double value;
    const char* text;
  } CASES[] = {
      {0.0, "0.0"},       {12.0, "12.0"},          {0.0015, "0.0015"},   {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"}, {9.9e-05, "9.9e-05"},    {1e16, "1e+16"},      {1.25e17, "1.25e+17"},
      {0.1, "0.1"},       {-2.5, "-2.5"},          {123.456789, "123.456789"},
      {8.000000000000001e-07, "8.000000000000001e-07"},
      {1234567890123456.0, "1234567890123456.0"},
  };
  for (const auto& c : CASES) {
    EXPECT_EQ(shortest_double(c.value), c.text) << c.text;
    // Each text must also read back through strtod to the exact same double.
    EXPECT_EQ(std::strtod(shortest_double(c.value).c_str(), nullptr), c.value) << c.text;
  }
}

TEST(JsonText, SpacedSeparatorsAndAsciiEscapes) {
  // The input is already in the output format, so it must come back unchanged, with keys in their
  // input order since ordered_json keeps it.
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(
      R"({"b": [1, 2.5, null, true], "a": {"x": "caf\u00e9 \ud83d\ude00", "y": "tab\there\"q"}})");
  EXPECT_EQ(json_text(value),
            R"({"b": [1, 2.5, null, true], "a": {"x": "caf\u00e9 \ud83d\ude00", "y": "tab\there\"q"}})");
  EXPECT_EQ(json_text(nlohmann::ordered_json::object()), "{}");
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  // The byte 0xff can never occur in UTF-8.
  append_json_string(out, "a\xff" "b");
  EXPECT_EQ(out, "\"a\\ufffdb\"");
}

}  // namespace

/*
 * Writes nlohmann JSON values as single-line text. append_value walks objects and arrays
 * recursively, putting ", " between items and ": " after keys. It sends strings through
 * append_json_string and floats through shortest_double, and leaves other scalars to the library's
 * dump.
 */
#include "collect/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace {

void append_value(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, key);
        out += ": ";
        append_value(out, member);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_value(out, element);
      }
      out += ']';
      return;
    }
    // Floats only; an integer such as 1 takes the default branch and so never gains a ".0".
    case Type::number_float:
      out += shortest_double(value.get<double>());
      return;
    case Type::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    default:  // null, booleans, integers, binary: the library's own text
      out += value.dump();
  }
}

}  // namespace

void append_json_string(std::string& out, const std::string& text) {
  out += nlohmann::ordered_json(text).dump(-1, ' ', true,
                                           nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string shortest_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // to_chars in scientific form gives the shortest round-trip digits;
  // we then place the decimal point ourselves.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer, result.ptr - buffer);
  const size_t e = scientific.find('e');
  // Example: 0.0015 comes out as "1.5e-03", giving exponent -3 and digits "15", which the
  // positional branch turns into "0." + "00" + "15".
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  std::string_view mantissa = scientific.substr(0, e);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }

  if (exponent < -4 || exponent >= 16) {
    std::string text = sign + digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    return text + exp_text;
  }
  if (exponent < 0) {
    return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  const auto int_len = static_cast<size_t>(exponent) + 1;
  // Here the digits end at or before the decimal point: 12.0 is "1.2e+01", digits "12" with two
  // integer places, so no zeros are padded and ".0" is added.
  if (digits.size() <= int_len) {
    return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

#include "shell/panel_display.h"

#include <array>
#include <cmath>

namespace {

// Status-bar hosts that draw an item's label (the ayatana "XAyatanaLabel")
// next to its icon: GNOME Shell's AppIndicator extension, and the indicator
// service behind Unity's and MATE's indicator panels.
constexpr std::array<std::string_view, 3> LABEL_DRAWING_HOSTS = {
    "gnome-shell",
    "indicator-application-service",
    "ayatana-indicator-application-service",
};

struct Unit {
  double size;
  const char* suffix;
};
constexpr std::array<Unit, 3> UNITS = {{{1e3, "k"}, {1e6, "M"}, {1e9, "B"}}};

// `dollars` >= 1 in at most four characters after the "$".
std::string dollars_text(double dollars) {
  if (std::llround(dollars) < 1000) return "$" + std::to_string(std::llround(dollars));
  size_t unit = 0;
  // The next unit up once this one would need four digits.
  while (unit + 1 < UNITS.size() && std::llround(dollars / UNITS[unit].size) >= 1000) ++unit;
  const double value = dollars / UNITS[unit].size;
  const long long tenths = std::llround(value * 10);
  if (tenths >= 100) return "$" + std::to_string(std::llround(value)) + UNITS[unit].suffix;
  std::string text = "$" + std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + UNITS[unit].suffix;
}

}  // namespace

std::string short_amount(double dollars) {
  const double cents = std::round(std::fabs(dollars) * 100);
  if (cents == 0) return "$0";
  const std::string sign = dollars < 0 ? "-" : "";
  if (cents < 100) return sign + "<$1";
  return sign + dollars_text(cents / 100);
}

PanelText panel_text_for_host(std::string_view host_program) {
  for (const std::string_view host : LABEL_DRAWING_HOSTS) {
    if (host_program == host) return PanelText::label;
  }
  return PanelText::amount_in_icon;
}

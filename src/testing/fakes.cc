/*
 * Formats fake-clock times as UTC text and routes each menu entry's text into the matching
 * RecordingView field.
 */
#include "testing/fakes.h"

#include <cmath>
#include <ctime>

namespace {

std::string utc_text(double t, const char* format) {
  // Flooring drops fractions, so 1765800000.9 formats as the same second as 1765800000.
  const auto seconds = static_cast<std::time_t>(std::floor(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[16];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

}  // namespace

std::string FakeClock::local_hhmm(double t) const { return utc_text(t, "%H:%M"); }

std::string FakeClock::local_day(double t) const { return utc_text(t, "%Y-%m-%d"); }

void RecordingView::set_menu_text(MenuText entry, const std::string& text) {
  (entry == MenuText::today ? today : entry == MenuText::total ? total : state) = text;
}

#include "testing/fakes.h"

#include <cmath>
#include <ctime>

std::string FakeClock::local_hhmm(double t) const {
  const auto seconds = static_cast<std::time_t>(std::floor(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &utc);
  return text;
}

void RecordingView::set_menu_text(MenuText entry, const std::string& text) {
  (entry == MenuText::today ? today : entry == MenuText::total ? total : state) = text;
}

#include "collect/clock.h"

#include <chrono>
#include <cmath>
#include <ctime>

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string SystemClock::local_hhmm(double t) const {
  const auto seconds = static_cast<std::time_t>(std::floor(t));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

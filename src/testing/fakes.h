/*
 * Test doubles for the clock and the status view. FakeClock holds a time in seconds that the test
 * sets or advances, and it formats local times as UTC. RecordingView keeps only the latest title,
 * menu texts and spend, and it appends every notification in order.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collect/clock.h"
#include "sync/status_view.h"

// A clock the test sets; local time is UTC.
class FakeClock : public Clock {
 public:
  // The default start time is fixed so that tests get repeatable dates.
  explicit FakeClock(double now = 1'765'800'000.0) : _now(now) {}
  double now() const override { return _now; }
  std::string local_hhmm(double t) const override;
  std::string local_day(double t) const override;
  void set(double now) { _now = now; }
  void advance(double seconds) { _now += seconds; }

 private:
  double _now;
};

// Records what the core shows, in order.
class RecordingView : public StatusView {
 public:
  struct Notification {
    std::string title, subtitle, message;
  };
  void set_title(const std::string& text) override { title = text; }
  void set_today_spend(double today_usd) override { today_spend = today_usd; }
  void set_menu_text(MenuText entry, const std::string& text) override;
  void notify(const std::string& t, const std::string& s, const std::string& m) override {
    notifications.push_back({t, s, m});
  }

  std::string title, today, total, state;
  // The value stays empty until set_today_spend is called, which lets a test tell "never reported"
  // apart from zero.
  std::optional<double> today_spend;
  std::vector<Notification> notifications;
};

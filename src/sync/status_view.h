#pragma once

#include <string>

// The menu entries whose titles a poll writes.
enum class MenuText { today, total, state };

// What a poll shows the user: the status item's text, the display-only menu
// entries and notifications. The desktop shell and the headless front end
// each implement it; tests record it.
class StatusView {
 public:
  virtual ~StatusView() = default;
  virtual void set_title(const std::string& text) = 0;
  // Today's spend in dollars, after each successful totals fetch, for views
  // that show the amount in a form of their own (an icon).
  virtual void set_today_spend(double today_usd) = 0;
  virtual void set_menu_text(MenuText entry, const std::string& text) = 0;
  virtual void notify(const std::string& title, const std::string& subtitle,
                      const std::string& message) = 0;
};

/*
 * Table tests for short_amount's rounding and unit steps, and for which host names get a drawn
 * label.
 */
#include "shell/panel_display.h"

#include <gtest/gtest.h>

namespace {

// Amounts round to cents first. 0.004 gives 0 cents and "$0", and 0.005 gives 1 cent and "<$1".
// 9960 is 9.96k, whose tenths round to 100, so the decimal is dropped: "$10k". 7.5e12 stays in the
// last unit as "$7500B".
TEST(ShortAmount, FitsAPanelIcon) {
  const struct {
    double dollars;
    const char* text;
  } cases[] = {
      {0, "$0"},          {0.004, "$0"},      {0.005, "<$1"},
      {0.42, "<$1"},      {0.994, "<$1"},     {0.996, "$1"},
      {1.005, "$1"},      {3.2, "$3"},        {3.5, "$4"},
      {12.49, "$12"},     {999.49, "$999"},   {999.5, "$1k"},
      {1000, "$1k"},      {1234.56, "$1.2k"}, {1250, "$1.3k"},
      {9949, "$9.9k"},    {9960, "$10k"},     {12'345, "$12k"},
      {999'499, "$999k"}, {999'500, "$1M"},   {3'400'000, "$3.4M"},
      {2.5e9, "$2.5B"},   {7.5e12, "$7500B"}, {-3.2, "-$3"},
      {-0.3, "-<$1"},     {-0.001, "$0"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_amount(c.dollars), c.text) << c.dollars;
}

// Only exact names match, so a longer name starting with gnome-shell, or an empty one, gets the
// amount in the icon.
TEST(PanelText, LabelOnlyWhereTheHostIsKnownToDrawIt) {
  const struct {
    const char* host;
    PanelText text;
  } cases[] = {
      {"gnome-shell", PanelText::label},
      {"indicator-application-service", PanelText::label},
      {"ayatana-indicator-application-service", PanelText::label},
      {"xfce4-panel", PanelText::amount_in_icon},
      {"kded5", PanelText::amount_in_icon},
      {"plasmashell", PanelText::amount_in_icon},
      {"gnome-shell-extension-prefs", PanelText::amount_in_icon},
      {"", PanelText::amount_in_icon},
  };
  for (const auto& c : cases) EXPECT_EQ(panel_text_for_host(c.host), c.text) << c.host;
}

}  // namespace

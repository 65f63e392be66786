#pragma once

#include <string>
#include <string_view>

// What the panel shows of the status item, decided without any toolkit.

// Today's spend short enough to draw into a panel icon of 16 to 24 pixels:
// whole dollars ("$3", "$12", "$999"), then thousands, millions and billions
// with one decimal below ten ("$1.2k", "$12k", "$3.4M"); "$0" for nothing,
// "<$1" for some cents; a leading "-" for a negative amount.
std::string short_amount(double dollars);

// How the panel can show the amount.
enum class PanelText {
  // The host draws the item's text label beside a plain icon.
  label,
  // The host draws only the icon: the amount goes into it.
  amount_in_icon,
};

// The way for the status-bar host run by `host_program` (a program's file
// name, without its folder): the label only for hosts known to draw it, the
// amount in the icon for every other, unknown or empty.
PanelText panel_text_for_host(std::string_view host_program);

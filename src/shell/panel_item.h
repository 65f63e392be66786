#pragma once

#include <filesystem>
#include <string>

#include "shell/panel_display.h"

struct _AppIndicator;

// The status item as the panel shows it: its text label where the panel's
// host is known to draw labels, otherwise today's amount drawn into the
// icon. It watches who hosts status items on the session bus and follows a
// change of host.
//
// libayatana-appindicator hands its icon to the panel by name and theme
// folder only (no pixmap property), so an amount icon is a generated file:
// PNGs in the hicolor sizes under a private folder in the user's runtime
// directory, under a new name for each new amount, since hosts keep icons
// they have loaded by name.
class PanelItem {
 public:
  // `indicator` is borrowed and must outlive the PanelItem; `mark_dir` holds
  // the plain icon "quellmark.svg".
  PanelItem(_AppIndicator* indicator, std::filesystem::path mark_dir);
  ~PanelItem();
  PanelItem(const PanelItem&) = delete;
  PanelItem& operator=(const PanelItem&) = delete;

  void set_text(const std::string& text);
  // "" for the plain icon.
  void set_amount(const std::string& amount);
  // The host's program is `host_program` ("" when unknown).
  void set_host(const std::string& host_program);

 private:
  void show();
  void show_amount_icon();
  void show_icon(const std::filesystem::path& theme_dir, const std::string& name);
  void remove_amount_icon();

  _AppIndicator* _indicator;
  std::filesystem::path _mark_dir;
  std::filesystem::path _icon_dir;  // the private folder
  PanelText _panel_text = PanelText::amount_in_icon;
  std::string _text;
  std::string _amount;
  std::string _drawn_amount;  // in the current amount icon, "" for none
  std::string _amount_icon;   // its name
  std::string _shown_icon;    // the name the indicator shows
  unsigned _icon_count = 0;   // amount icons drawn, for their names
  unsigned _host_watch = 0;
};

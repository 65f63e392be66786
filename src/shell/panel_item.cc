#include "shell/panel_item.h"

#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <system_error>

#include "shell/amount_icon.h"
#include "shell/gtk_toolkit.h"
#include "shell/host_program.h"

namespace fs = std::filesystem;

namespace {

const char* const MARK_NAME = "quellmark";
// The widest label expected, so that the panel keeps its place steady as the
// amount changes.
const char* const LABEL_GUIDE = "quel $888.88";
// The sizes panels ask for (16 to 24 pixels), and some for high-density ones.
constexpr std::array<int, 6> ICON_SIZES = {16, 22, 24, 32, 48, 64};
constexpr int BUS_TIMEOUT_MS = 1000;

int owner_pid(GDBusConnection* bus, const char* owner) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", owner), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
  if (!reply) return -1;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<int>(pid);
}

void host_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer item) {
  const int pid = owner_pid(bus, owner);
  static_cast<PanelItem*>(item)->set_host(pid > 0 ? program_of_process(pid) : "");
}

fs::path icon_file(const fs::path& dir, int size, const std::string& name) {
  const std::string folder = std::to_string(size) + "x" + std::to_string(size);
  return dir / "hicolor" / folder / "apps" / (name + ".png");
}

}  // namespace

PanelItem::PanelItem(_AppIndicator* indicator, fs::path mark_dir)
    : _indicator(indicator),
      _mark_dir(std::move(mark_dir)),
      _icon_dir(fs::path(g_get_user_runtime_dir()) / "quellmark" / "icons") {
  // Icons of an earlier run are of no use to anyone.
  std::error_code ignored;
  fs::remove_all(_icon_dir, ignored);
  _host_watch =
      g_bus_watch_name(G_BUS_TYPE_SESSION, STATUS_NOTIFIER_WATCHER, G_BUS_NAME_WATCHER_FLAGS_NONE,
                       host_appeared, nullptr, this, nullptr);
}

PanelItem::~PanelItem() {
  g_bus_unwatch_name(_host_watch);
  remove_amount_icon();
}

void PanelItem::set_text(const std::string& text) {
  _text = text;
  show();
}

void PanelItem::set_amount(const std::string& amount) {
  _amount = amount;
  show();
}

void PanelItem::set_host(const std::string& host_program) {
  _panel_text = panel_text_for_host(host_program);
  show();
}

void PanelItem::show() {
  const bool in_icon = _panel_text == PanelText::amount_in_icon;
  app_indicator_set_label(_indicator, in_icon ? "" : _text.c_str(), in_icon ? "" : LABEL_GUIDE);
  if (in_icon && !_amount.empty()) {
    show_amount_icon();
    return;
  }
  show_icon(_mark_dir, MARK_NAME);
  remove_amount_icon();
}

void PanelItem::show_icon(const fs::path& theme_dir, const std::string& name) {
  // Each change makes every panel reload the icon.
  if (name == _shown_icon) return;
  app_indicator_set_icon_theme_path(_indicator, theme_dir.c_str());
  app_indicator_set_icon_full(_indicator, name.c_str(), "");
  _shown_icon = name;
}

void PanelItem::show_amount_icon() {
  if (_amount == _drawn_amount) return;
  const std::string name = std::string(MARK_NAME) + "-spend-" + std::to_string(++_icon_count);
  std::error_code error;
  fs::create_directories(_icon_dir, error);
  // Only the user sees what they spend, also where the runtime directory
  // falls back to one that others may read.
  fs::permissions(_icon_dir.parent_path(), fs::perms::owner_all, error);
  for (const int size : ICON_SIZES) {
    const fs::path file = icon_file(_icon_dir, size, name);
    fs::create_directories(file.parent_path(), error);
    // Without the amount the panel still has the tooltip and the menu.
    if (error || !draw_amount_icon(_amount, size, file)) return;
  }
  show_icon(_icon_dir, name);
  remove_amount_icon();
  _amount_icon = name;
  _drawn_amount = _amount;
}

void PanelItem::remove_amount_icon() {
  if (_amount_icon.empty()) return;
  std::error_code ignored;
  for (const int size : ICON_SIZES) fs::remove(icon_file(_icon_dir, size, _amount_icon), ignored);
  _amount_icon.clear();
  _drawn_amount.clear();
}

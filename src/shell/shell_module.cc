#include "shell/shell_module.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "backend/backend.h"
#include "collect/clock.h"
#include "config/home.h"
#include "shell/gtk_toolkit.h"
#include "shell/quel_shell.h"

namespace {

const char* const WATCHER = "org.kde.StatusNotifierWatcher";
// At login the panel may come up after us: give it this long.
constexpr int WATCHER_WAIT_MS = 5000;
constexpr int WATCHER_RETRY_MS = 250;

const char* const NO_DISPLAY =
    "a graphical desktop session (no display could be opened; without a desktop, run "
    "quellmark-agent)";
const char* const NO_STATUS_BAR_HOST =
    "a status-bar host (nothing provides org.kde.StatusNotifierWatcher on the session bus): "
    "on GNOME install and enable the AppIndicator extension (gnome-shell-extension-appindicator), "
    "on XFCE add the Status Tray plugin to the panel; KDE Plasma has one built in";

int missing(const std::string& what) {
  std::fprintf(stderr, "Missing dependency: %s\n", what.c_str());
  return 1;
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      WATCHER_RETRY_MS * 4, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// What is missing for the status item to be seen, or "" when nothing is.
std::string missing_status_bar_host() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string what = std::string("a D-Bus session bus (") + error->message +
                       "); it comes with every desktop session (Debian package dbus-user-session)";
    g_error_free(error);
    return what;
  }
  bool found = name_has_owner(bus, WATCHER);
  for (int waited = 0; !found && waited < WATCHER_WAIT_MS; waited += WATCHER_RETRY_MS) {
    g_usleep(WATCHER_RETRY_MS * 1000);
    found = name_has_owner(bus, WATCHER);
  }
  g_object_unref(bus);
  return found ? "" : NO_STATUS_BAR_HOST;
}

// The icon's directory, at the same place relative to the program in the
// build tree as after installation.
std::filesystem::path icon_dir() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (program.parent_path() / QUELLMARK_ICON_DIR_FROM_PROGRAM).lexically_normal();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quellmark_shell_main() {
  if (!gtk_init_check(nullptr, nullptr)) return missing(NO_DISPLAY);
  if (const std::string host = missing_status_bar_host(); !host.empty()) return missing(host);

  SystemClock clock;
  GtkToolkit toolkit(icon_dir());
  QuelShell shell(toolkit, home_dir(), clock, DEFAULT_BACKEND);
  toolkit.run();
  return 0;
}

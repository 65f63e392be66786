#include "shell/shell_module.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/backend.h"
#include "collect/clock.h"
#include "config/home.h"
#include "shell/gtk_toolkit.h"
#include "shell/quel_shell.h"

namespace {

// At login the panel may come up after us: give it this long.
constexpr int WATCHER_WAIT_MS = 5000;
constexpr int WATCHER_RETRY_MS = 250;
constexpr int BUS_TIMEOUT_MS = 1000;
// Held by the running instance: two would upload the same usage twice.
const char* const INSTANCE_NAME = "app.quellmark.StatusBar";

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

// Asks the bus itself; nullptr when it does not answer.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* arguments,
                  const char* reply_type) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", method, arguments,
                                     G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                     BUS_TIMEOUT_MS, nullptr, nullptr);
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", name), "(b)");
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool wait_for_owner(GDBusConnection* bus, const char* name) {
  bool found = name_has_owner(bus, name);
  for (int waited = 0; !found && waited < WATCHER_WAIT_MS; waited += WATCHER_RETRY_MS) {
    g_usleep(WATCHER_RETRY_MS * 1000);
    found = name_has_owner(bus, name);
  }
  return found;
}

// Takes the program's name on the bus, which it keeps until it ends; false
// when another instance holds it.
bool own_instance_name(GDBusConnection* bus) {
  constexpr guint32 DO_NOT_QUEUE = 4;
  constexpr guint32 PRIMARY_OWNER = 1;
  GVariant* reply =
      ask_bus(bus, "RequestName", g_variant_new("(su)", INSTANCE_NAME, DO_NOT_QUEUE), "(u)");
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == PRIMARY_OWNER;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int quellmark_shell_main(
    const char* program_dir) {
  if (!gtk_init_check(nullptr, nullptr)) return missing(NO_DISPLAY);
  GError* error = nullptr;
  // Kept until the process ends, and with it the instance name.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    const std::string reason = error->message;
    g_error_free(error);
    return missing("a D-Bus session bus (" + reason +
                   "); every desktop session has one (Debian package dbus-user-session)");
  }
  if (!wait_for_owner(bus, STATUS_NOTIFIER_WATCHER)) return missing(NO_STATUS_BAR_HOST);
  if (!own_instance_name(bus)) {
    std::fprintf(stderr, "quellmark is already running\n");
    return 0;
  }

  SystemClock clock;
  // The icon lies at the same place relative to the program in the build
  // tree as after installation.
  GtkToolkit toolkit(
      (std::filesystem::path(program_dir) / QUELLMARK_ICON_DIR_FROM_PROGRAM).lexically_normal());
  const std::filesystem::path home = home_dir();
  QuelShell shell(toolkit, home, clock, DEFAULT_BACKEND, xdg_config_home(),
                  codex_home_dir(home, std::getenv("CODEX_HOME")));
  toolkit.run();
  // Quit ends the program at once, also while a poll waits on the network:
  // the poll is abandoned, and what it has not saved is read again by the
  // next run. Every file it writes is replaced in one step, so ending it
  // anywhere leaves each one whole.
  if (shell.busy()) std::_Exit(0);
  return 0;
}

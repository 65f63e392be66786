#include "shell/gtk_toolkit.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include "shell/opener.h"
#include "shell/panel_item.h"

namespace {

const char* const APP_ID = "quellmark";
const char* const ICON_NAME = "quellmark";
// libayatana-appindicator 0.5.92 looks up the panel and the session bus in two
// concurrent steps; when the panel's answer comes first it cannot reach the
// panel (it logs a g_dbus_proxy_new critical) and never registers the item it
// has exported. Checked this long after start, such an item is registered here.
constexpr guint REGISTRATION_CHECK_SECONDS = 1;
const char* const ITEM_PATH = "/org/ayatana/NotificationItem/quellmark";  // the library's, from APP_ID

void register_unconnected_item(AppIndicator* indicator) {
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  GDBusConnection* bus = connected ? nullptr : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) {
    g_dbus_connection_call(bus, STATUS_NOTIFIER_WATCHER, "/StatusNotifierWatcher",
                           STATUS_NOTIFIER_WATCHER, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", ITEM_PATH), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }
}

gboolean run_action(gpointer action) {
  (*static_cast<Toolkit::Action*>(action))();
  return G_SOURCE_REMOVE;
}

// A menu click arrives inside the dispatch of the panel's D-Bus call; the
// action runs once that has returned, so a modal window can wait in it.
void on_activate(GtkMenuItem*, gpointer action) { g_idle_add(run_action, action); }

void reap_opener(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }

}  // namespace

struct GtkToolkit::Native {
  AppIndicator* indicator = nullptr;
  guint registration_check = 0;  // its GLib source until it has run
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> entries;  // by MenuEntry
  GtkDialog* open_dialog = nullptr;
  NotifyNotification* notification = nullptr;  // the latest one: its click still counts
};

struct GtkToolkit::Timer {
  TimerId id;
  TimerHandler handler;

  static gboolean fire(gpointer timer) {
    const auto* self = static_cast<Timer*>(timer);
    self->handler(self->id);
    return G_SOURCE_CONTINUE;
  }
  // GLib calls this after a running handler returns, so a handler may stop
  // its own timer.
  static void destroy(gpointer timer) { delete static_cast<Timer*>(timer); }
};

GtkToolkit::GtkToolkit(const std::filesystem::path& icon_dir)
    : _native(std::make_unique<Native>()), _icon_file(icon_dir / "quellmark.svg") {
  notify_init(APP_ID);
  _native->menu = gtk_menu_new();
  g_object_ref_sink(_native->menu);
  _native->indicator = app_indicator_new_with_path(
      APP_ID, ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  _panel_item = std::make_unique<PanelItem>(_native->indicator, icon_dir);
  app_indicator_set_menu(_native->indicator, GTK_MENU(_native->menu));
  app_indicator_set_status(_native->indicator, APP_INDICATOR_STATUS_ACTIVE);
  _native->registration_check = g_timeout_add_seconds(
      REGISTRATION_CHECK_SECONDS,
      [](gpointer native) {
        auto* self = static_cast<Native*>(native);
        self->registration_check = 0;
        register_unconnected_item(self->indicator);
        return G_SOURCE_REMOVE;
      },
      _native.get());
}

GtkToolkit::~GtkToolkit() {
  {
    const std::lock_guard lock(_posted_mutex);
    if (_posted_source) g_source_remove(_posted_source);
  }
  _panel_item.reset();
  if (_native->registration_check) g_source_remove(_native->registration_check);
  for (const auto& [id, source] : _timer_sources) g_source_remove(source);
  if (_native->notification) g_object_unref(_native->notification);
  g_object_unref(_native->indicator);
  gtk_widget_destroy(_native->menu);
  g_object_unref(_native->menu);
  notify_uninit();
}

void GtkToolkit::set_status_text(const std::string& text) { _panel_item->set_text(text); }

void GtkToolkit::set_icon_text(const std::string& text) { _panel_item->set_amount(text); }

// Panels show the item's title when it brings no tooltip of its own, which
// libayatana-appindicator cannot give it.
void GtkToolkit::set_tooltip(const std::string& text) {
  app_indicator_set_title(_native->indicator, text.c_str());
}

MenuEntry GtkToolkit::add_entry(const std::string& title, Action action) {
  GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
  if (action) {
    _actions.push_back(std::make_unique<Action>(std::move(action)));
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), _actions.back().get());
  } else {
    gtk_widget_set_sensitive(item, FALSE);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(_native->menu), item);
  gtk_widget_show(item);
  _native->entries.push_back(item);
  return static_cast<MenuEntry>(_native->entries.size() - 1);
}

void GtkToolkit::add_separator() {
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(_native->menu), separator);
  gtk_widget_show(separator);
}

void GtkToolkit::set_entry_title(MenuEntry entry, const std::string& title) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(_native->entries.at(static_cast<size_t>(entry))),
                          title.c_str());
}

TimerId GtkToolkit::start_timer(int seconds, TimerHandler handler) {
  const TimerId id = _next_timer++;
  _timer_sources[id] =
      g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(seconds), Timer::fire,
                                 new Timer{id, std::move(handler)}, Timer::destroy);
  return id;
}

void GtkToolkit::stop_timer(TimerId timer) {
  const auto it = _timer_sources.find(timer);
  if (it == _timer_sources.end()) return;
  g_source_remove(it->second);
  _timer_sources.erase(it);
}

TextInputResult GtkToolkit::run_text_input(const TextInput& input) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      input.title.c_str(), nullptr, GTK_DIALOG_MODAL, input.cancel_label.c_str(),
      GTK_RESPONSE_CANCEL, input.accept_label.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

  GtkWidget* message = gtk_label_new(input.message.c_str());
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  GtkWidget* field = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(field), input.default_text.c_str());
  gtk_entry_set_visibility(GTK_ENTRY(field), !input.masked);
  if (input.masked) gtk_entry_set_input_purpose(GTK_ENTRY(field), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
  gtk_widget_set_size_request(field, input.field_width, input.field_height);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_set_spacing(GTK_BOX(content), 8);
  gtk_box_pack_start(GTK_BOX(content), message, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), field, FALSE, FALSE, 0);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));

  _native->open_dialog = GTK_DIALOG(dialog);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  _native->open_dialog = nullptr;
  TextInputResult result{.accepted = response == GTK_RESPONSE_ACCEPT,
                         .text = gtk_entry_get_text(GTK_ENTRY(field))};
  gtk_widget_destroy(dialog);
  return result;
}

void GtkToolkit::notify(const std::string& title, const std::string& subtitle,
                        const std::string& message) {
  if (_native->notification) g_object_unref(_native->notification);
  // A notification has no subtitle here: the title names the program, and
  // the subtitle becomes the summary line.
  NotifyNotification* notification =
      notify_notification_new(subtitle.c_str(), message.c_str(), _icon_file.c_str());
  notify_notification_set_app_name(notification, title.c_str());
  // Servers report a click on the body as the "default" action, and only
  // for a notification that offers it; libnotify passes on only the clicks
  // on this notification.
  notify_notification_add_action(
      notification, "default", "Open Dashboard",
      [](NotifyNotification*, char*, gpointer self) {
        const Action& click = static_cast<GtkToolkit*>(self)->_notification_click;
        if (click) click();
      },
      this, nullptr);
  // No notification server: nothing to show, and nothing to report.
  notify_notification_show(notification, nullptr);
  _native->notification = notification;
}

void GtkToolkit::on_notification_click(Action handler) { _notification_click = std::move(handler); }

void GtkToolkit::open_address(const std::string& address) {
  if (const std::optional<int> child = start_opener(address)) {
    g_child_watch_add(*child, reap_opener, nullptr);
  }
}

void GtkToolkit::run_on_main(Action action) {
  const std::lock_guard lock(_posted_mutex);
  _posted.push_back(std::move(action));
  // One idle source runs everything posted until it runs; g_idle_add wakes
  // the main loop when called from another thread.
  if (!_posted_source) _posted_source = g_idle_add(run_posted, this);
}

int GtkToolkit::run_posted(void* self) {
  auto* toolkit = static_cast<GtkToolkit*>(self);
  std::deque<Action> actions;
  {
    const std::lock_guard lock(toolkit->_posted_mutex);
    actions.swap(toolkit->_posted);
    toolkit->_posted_source = 0;
  }
  // Run without the lock: an action may post again.
  for (const Action& action : actions) action();
  return G_SOURCE_REMOVE;
}

void GtkToolkit::quit() {
  if (_native->open_dialog) gtk_dialog_response(_native->open_dialog, GTK_RESPONSE_CANCEL);
  gtk_main_quit();
}

void GtkToolkit::run() { gtk_main(); }

#include "shell/quel_shell.h"

#include <utility>

#include "shell/panel_display.h"

namespace {

const char* const KEY_DIALOG_TITLE = "quellmark API key";
const char* const KEY_DIALOG_MESSAGE = "Paste the API key from your dashboard (Connect box):";
constexpr int KEY_FIELD_WIDTH = 320;
constexpr int KEY_FIELD_HEIGHT = 24;

}  // namespace

QuelShell::QuelShell(Toolkit& toolkit, std::filesystem::path home, const Clock& clock,
                     std::string_view default_backend, const std::filesystem::path& xdg_config_home,
                     const std::filesystem::path& codex_home)
    : _toolkit(toolkit),
      _core(std::move(home), *this, clock, default_backend, {}, xdg_config_home, codex_home),
      _today_text(_core.item_today()),
      _total_text(_core.item_total()),
      _state_text(_core.item_state()),
      _api_key(_core.api_key()),
      _dashboard_url(_core.dashboard_url()) {
  _toolkit.set_status_text(_core.title());
  show_tooltip();
  build_menu();
  _toolkit.on_notification_click([this] { on_notification(); });
  _timer = _toolkit.start_timer(POLL_SECONDS, [this](TimerId) { poll(); });
  _toolkit.start_timer(FIRST_POLL_SECONDS, [this](TimerId sender) { _first_poll(sender); });
}

void QuelShell::build_menu() {
  _item_today = _toolkit.add_entry(_core.item_today(), nullptr);
  _item_total = _toolkit.add_entry(_core.item_total(), nullptr);
  _toolkit.add_separator();
  _toolkit.add_entry("Open Dashboard", [this] { open_dashboard(); });
  _toolkit.add_entry("Sync now", [this] { poll(); });
  _toolkit.add_separator();
  _toolkit.add_entry("Set API key\u2026", [this] { set_api_key(); });
  _item_state = _toolkit.add_entry(_core.item_state(), nullptr);
  _toolkit.add_separator();
  // Nothing is saved: uncommitted positions are read again by the next run.
  _toolkit.add_entry("Quit", [this] { _toolkit.quit(); });
}

void QuelShell::poll() {
  // The one after Save follows at once anyway, with the new key.
  if (_dialog_open) return;
  // A poll that runs already sends everything there is.
  _worker.run_if_idle([this] {
    _core.poll();
    publish_settings();
  });
}

void QuelShell::publish_settings() {
  _toolkit.run_on_main([this, key = _core.api_key(), url = _core.dashboard_url()] {
    _api_key = key;
    _dashboard_url = url;
  });
}

void QuelShell::_first_poll(TimerId sender) {
  _toolkit.stop_timer(sender);
  poll();
}

void QuelShell::open_dashboard() { _toolkit.open_address(_dashboard_url); }

void QuelShell::on_notification() { open_dashboard(); }

void QuelShell::set_api_key() {
  // The menu stays reachable while the dialog waits; a second dialog on top
  // of the first would only confuse.
  if (_dialog_open) return;
  _dialog_open = true;
  const TextInputResult answer = _toolkit.run_text_input({
      .title = KEY_DIALOG_TITLE,
      .message = KEY_DIALOG_MESSAGE,
      .default_text = _api_key,
      .accept_label = "Save",
      .cancel_label = "Cancel",
      .field_width = KEY_FIELD_WIDTH,
      .field_height = KEY_FIELD_HEIGHT,
      .masked = true,
  });
  _dialog_open = false;
  if (!answer.accepted) return;
  // After the poll that may be running: the key is saved from the state it leaves.
  _worker.run_after([this, text = answer.text] {
    _core.save_api_key(text);
    _core.poll();
    publish_settings();
  });
}

// The core calls these on the worker; the toolkit is reached on its own thread.

void QuelShell::set_title(const std::string& text) {
  _toolkit.run_on_main([this, text] { _toolkit.set_status_text(text); });
}

void QuelShell::set_today_spend(double today_usd) {
  _toolkit.run_on_main([this, text = short_amount(today_usd)] { _toolkit.set_icon_text(text); });
}

void QuelShell::set_menu_text(MenuText entry, const std::string& text) {
  const MenuEntry shown = entry == MenuText::today   ? _item_today
                          : entry == MenuText::total ? _item_total
                                                     : _item_state;
  _toolkit.run_on_main([this, entry, shown, text] {
    _toolkit.set_entry_title(shown, text);
    (entry == MenuText::today   ? _today_text
     : entry == MenuText::total ? _total_text
                                : _state_text) = text;
    show_tooltip();
  });
}

void QuelShell::show_tooltip() {
  _toolkit.set_tooltip(_today_text + "\n" + _total_text + "\n" + _state_text);
}

void QuelShell::notify(const std::string& title, const std::string& subtitle,
                       const std::string& message) {
  _toolkit.run_on_main(
      [this, title, subtitle, message] { _toolkit.notify(title, subtitle, message); });
}

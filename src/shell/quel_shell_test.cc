/*
 * Drives QuelShell through FakeToolkit, which records menu entries, timers, dialogs, notifications
 * and opened addresses, and lets tests click entries and fire timers by hand. A poll runs on the
 * shell's worker and only posts what it shows, so each check of a poll's results comes after
 * settle. Tests that need answers use a local BackendServer, and the rest point at an address
 * where requests fail at once. StalledPollTest makes the backend answer slowly to catch the shell
 * mid-poll.
 */
#include "shell/quel_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "shell/fake_toolkit.h"
#include "testing/backend_server.h"
#include "testing/fakes.h"
#include "testing/temp_dir.h"

namespace {

// The status after a poll without a key; a stored empty key shows it too and sends no request.
const char* const NO_KEY = "Status: set your API key \u2192";
const char* const KEY_SAVED = "Status: key saved";
const char* const STARTING = "Status: starting\u2026";
// One usage line in the home's Claude log, which a poll uploads as one event.
const char* const CLAUDE_LINE =
    R"({"uuid": "u-1", "sessionId": "s-1", "timestamp": "2026-12-15T10:00:00Z", )"
    R"("message": {"model": "claude-sonnet-4-5", "usage": {"input_tokens": 1000}}})"
    "\n";
// Nothing listens there: every request fails at once.
const char* const DEAD_BACKEND = "http://127.0.0.1:1";

// Waits until `shell` has no poll running or waiting, then runs on this, the
// toolkit's thread, what the poll posted for it.
void settle(const QuelShell& shell, FakeToolkit& toolkit) {
  while (shell.busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  toolkit.run_posted();
}

class QuelShellTest : public testing::Test {
 protected:
  // Writes the configuration file before the shell starts and loads it.
  QuelShell& start(const std::string& config_json = "") {
    // With no JSON no file is written, and the shell falls back to DEAD_BACKEND with no key.
    if (!config_json.empty()) home.write(".quellmark/config.json", config_json);
    // emplace lets each test write files and set up a backend before the constructor loads the
    // configuration.
    shell.emplace(toolkit, home.path(), clock, DEAD_BACKEND);
    return *shell;
  }
  void settle() { ::settle(*shell, toolkit); }
  // The status after a successful poll, stamped with the fake clock's time in hours and minutes.
  std::string synced() const { return "Status: synced " + clock.local_hhmm(clock.now()); }
  std::string config_file() const { return read_file(config_path(home.path())); }
  // Index 7 is the status entry (today, all-time, separator, dashboard, sync, separator, key,
  // status), and titles lists every title it was given, the latest last.
  const std::vector<std::string>& state_titles() const { return toolkit.entries.at(7).titles; }

  TempDir home;
  FakeClock clock;
  FakeToolkit toolkit;
  std::optional<QuelShell> shell;
};

TEST_F(QuelShellTest, MenuHasTheTenEntriesInOrderWithDisplayOnlyEntriesInert) {
  start();
  struct Expected {
    bool separator;
    const char* title;
    bool has_action;
  };
  static const Expected MENU[] = {
      {false, "Today: $0.00", false},
      {false, "All-time: $0.00", false},
      {true, "", false},
      {false, "Open Dashboard", true},
      {false, "Sync now", true},
      {true, "", false},
      {false, "Set API key\u2026", true},
      {false, STARTING, false},
      {true, "", false},
      {false, "Quit", true},
  };
  ASSERT_EQ(toolkit.entries.size(), std::size(MENU));
  for (size_t i = 0; i < std::size(MENU); ++i) {
    const FakeToolkit::Entry& entry = toolkit.entries[i];
    EXPECT_EQ(entry.separator, MENU[i].separator) << "entry " << i;
    EXPECT_EQ(entry.title, MENU[i].title) << "entry " << i;
    // The today, all-time and status entries only display text, so they carry no action.
    EXPECT_EQ(static_cast<bool>(entry.action), MENU[i].has_action) << "entry " << i;
  }
  EXPECT_EQ(toolkit.status_text, "quel $0.00");
}

TEST_F(QuelShellTest, FirstPollTimerStopsItselfAndTheRepeatingTimerKeepsPolling) {
  start();
  ASSERT_EQ(toolkit.timers.size(), 2u);
  // The order in which the shell starts its timers is not assumed; the repeating one is found by
  // its period.
  const TimerId repeating = toolkit.timers[0].seconds == POLL_SECONDS ? 0 : 1;
  const TimerId first = 1 - repeating;
  EXPECT_EQ(toolkit.timers[repeating].seconds, 30);
  EXPECT_EQ(toolkit.timers[first].seconds, 2);
  // The one title is STARTING, set when the menu was built.
  EXPECT_EQ(state_titles().size(), 1u) << "nothing polls before a timer fires";

  toolkit.fire(first);
  settle();
  // The one-shot timer stops itself from its own callback.
  EXPECT_TRUE(toolkit.timers[first].stopped);
  EXPECT_EQ(state_titles().back(), NO_KEY);

  toolkit.fire(repeating);
  settle();
  toolkit.fire(repeating);
  settle();
  EXPECT_FALSE(toolkit.timers[repeating].stopped);
  // STARTING plus one status per poll: the first timer, then two repeating firings, four in all.
  EXPECT_EQ(state_titles().size(), 4u) << "each firing polls once";
}

TEST_F(QuelShellTest, SyncNowRunsAFullPollAtOnceAndShowsWhatItFound) {
  BackendServer backend;
  home.write(".claude/projects/p/session.jsonl", CLAUDE_LINE);
  start(R"({"backend": ")" + backend.base_url() + R"(", "api_key": "sk-1"})");

  toolkit.click("Sync now");
  settle();

  // The one log line was uploaded once, and totals were asked for once.
  EXPECT_EQ(backend.ingested_events().size(), 1u);
  EXPECT_EQ(backend.requests_to(BackendServer::TOTALS_PATH).size(), 1u);
  EXPECT_EQ(toolkit.status_text, "quel $1.25");
  EXPECT_EQ(toolkit.entries.at(0).title, "Today: $1.25");
  EXPECT_EQ(toolkit.entries.at(1).title, "All-time: $42.50");
  EXPECT_EQ(toolkit.entries.at(7).title, synced());
  ASSERT_EQ(toolkit.notifications.size(), 1u);
  EXPECT_EQ(toolkit.notifications[0].title, "quellmark");
  EXPECT_EQ(toolkit.notifications[0].subtitle, "AI active");
  // A manual sync leaves both timers running.
  for (const FakeToolkit::Timer& timer : toolkit.timers) EXPECT_FALSE(timer.stopped);
}

TEST_F(QuelShellTest, PanelIconAndTooltipFollowTheSpend) {
  BackendServer backend;
  start(R"({"backend": ")" + backend.base_url() + R"(", "api_key": "sk-1"})");
  // The shell calls set_icon_text only from set_today_spend, so no text exists before the first
  // totals.
  EXPECT_TRUE(toolkit.icon_texts.empty()) << "the plain icon until the first totals";
  EXPECT_EQ(toolkit.tooltip, "Today: $0.00\nAll-time: $0.00\n" + std::string(STARTING));

  toolkit.click("Sync now");
  settle();
  // 1.25 dollars are 125 cents, and whole dollars round to "$1".
  EXPECT_EQ(toolkit.icon_texts, std::vector<std::string>{"$1"});
  EXPECT_EQ(toolkit.tooltip, "Today: $1.25\nAll-time: $42.50\n" + synced());

  backend.set_totals_reply(
      200, R"({"ok": true, "today": {"cost_usd": 1234.5}, "totals": {"cost_usd": 5000}})");
  toolkit.click("Sync now");
  settle();
  // 1234.5 is shown in thousands: 1.2345 has 12 tenths, hence "$1.2k".
  EXPECT_EQ(toolkit.icon_texts.back(), "$1.2k");
  EXPECT_EQ(toolkit.tooltip, "Today: $1234.50\nAll-time: $5000.00\n" + synced());

  backend.set_totals_reply(500, "{}");
  backend.set_ingest_status(500);
  home.write(".claude/projects/p/session.jsonl", CLAUDE_LINE);
  toolkit.click("Sync now");
  settle();
  // With totals failing, the icon keeps its last text while the status turns offline.
  EXPECT_EQ(toolkit.icon_texts.size(), 2u) << "no totals, no new icon";
  EXPECT_EQ(toolkit.tooltip, "Today: $1234.50\nAll-time: $5000.00\nStatus: offline (will retry)");
}

TEST_F(QuelShellTest, KeyDialogAsksForTheKeyMaskedWithTheCurrentOneFilledIn) {
  start(R"({"backend": "http://127.0.0.1:1", "api_key": "sk-old"})");
  toolkit.click("Set API key\u2026");
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  const TextInput& dialog = toolkit.dialogs[0];
  EXPECT_EQ(dialog.title, "quellmark API key");
  EXPECT_EQ(dialog.message, "Paste the API key from your dashboard (Connect box):");
  // The current key is offered as the default text, in a masked field.
  EXPECT_EQ(dialog.default_text, "sk-old");
  EXPECT_EQ(dialog.accept_label, "Save");
  EXPECT_EQ(dialog.cancel_label, "Cancel");
  EXPECT_EQ(dialog.field_width, 320);
  EXPECT_EQ(dialog.field_height, 24);
  EXPECT_TRUE(dialog.masked);
}

TEST_F(QuelShellTest, KeyDialogStartsEmptyWithoutAKey) {
  start();
  toolkit.click("Set API key\u2026");
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  EXPECT_EQ(toolkit.dialogs[0].default_text, "");
}

TEST_F(QuelShellTest, SavedKeyIsTrimmedStoredAndPolledAtOnce) {
  struct Case {
    const char* typed;
    const char* stored;
  };
  static const Case CASES[] = {
      {"  sk-live-1 \n", "sk-live-1"},
      {"sk-2\r\n", "sk-2"},
      {"", ""},
      {" \t\n", ""},
  };
  for (const Case& c : CASES) {
    BackendServer backend;
    TempDir case_home;
    FakeToolkit case_toolkit;
    case_home.write(".quellmark/config.json",
                    R"({"backend": ")" + backend.base_url() + R"(", "api_key": "sk-old"})");
    // Each case gets its own home, toolkit and backend, so saved keys and requests do not carry
    // over; the fixture's clock is shared.
    QuelShell case_shell(case_toolkit, case_home.path(), clock, DEAD_BACKEND);
    case_toolkit.dialog_answer = {.accepted = true, .text = c.typed};

    case_toolkit.click("Set API key\u2026");
    ::settle(case_shell, case_toolkit);

    // The key is read back from disk, so this checks what was saved, not only what the shell
    // holds.
    const Config saved = load_config(case_home.path());
    EXPECT_EQ(saved.value("api_key", "<none>"), c.stored) << c.typed;
    const std::vector<BackendServer::Request> polls =
        backend.requests_to(BackendServer::TOTALS_PATH);
    // A non-empty stored key leads to a synced poll, and an empty one leaves the no-key status.
    const std::string after_poll = *c.stored ? synced() : NO_KEY;
    // KEY_SAVED comes before the poll's status because the queued job saves first and then polls.
    EXPECT_EQ(case_toolkit.entries.at(7).titles,
              (std::vector<std::string>{STARTING, KEY_SAVED, after_poll}))
        << c.typed;
    if (*c.stored) {
      ASSERT_EQ(polls.size(), 1u) << c.typed;
      // The poll sent the trimmed key, not the typed text.
      EXPECT_EQ(polls[0].header("Authorization"), std::string("Bearer ") + c.stored) << c.typed;
    } else {
      EXPECT_TRUE(polls.empty()) << c.typed;
    }
  }
}

TEST_F(QuelShellTest, CancelledKeyDialogChangesNothing) {
  const std::string before = R"({"backend": "http://127.0.0.1:1", "api_key": "sk-old"})";
  start(before);
  toolkit.dialog_answer = {.accepted = false, .text = "sk-typed-then-cancelled"};
  toolkit.click("Set API key\u2026");
  // The file is compared byte for byte against what start wrote.
  EXPECT_EQ(config_file(), before);
  EXPECT_EQ(shell->core().cfg().value("api_key", ""), "sk-old");
  EXPECT_EQ(state_titles(), std::vector<std::string>{STARTING}) << "no save, no poll";
}

TEST_F(QuelShellTest, KeyDialogIsNotOpenedTwice) {
  start();
  int reopened = 0;
  // while_open runs while the dialog is up, and the nested click is turned away by the open-dialog
  // flag.
  toolkit.while_open = [&] {
    ++reopened;
    if (reopened == 1) toolkit.click("Set API key\u2026");
  };
  toolkit.click("Set API key\u2026");
  EXPECT_EQ(toolkit.dialogs.size(), 1u);
  toolkit.while_open = nullptr;
  toolkit.click("Set API key\u2026");
  EXPECT_EQ(toolkit.dialogs.size(), 2u) << "open again once the first one closed";
}

TEST_F(QuelShellTest, NothingPollsWhileTheKeyDialogIsOpen) {
  start();
  toolkit.dialog_answer = {.accepted = false, .text = ""};
  // Both timers and Sync now fire while the dialog is open, and poll returns at once for each, so
  // the status stays at STARTING.
  toolkit.while_open = [&] {
    toolkit.fire(0);
    toolkit.fire(1);
    toolkit.click("Sync now");
  };
  toolkit.click("Set API key\u2026");
  settle();
  EXPECT_EQ(state_titles(), std::vector<std::string>{STARTING});
  toolkit.click("Sync now");
  settle();
  EXPECT_EQ(state_titles(), (std::vector<std::string>{STARTING, NO_KEY})) << "polls again after";
}

TEST_F(QuelShellTest, DashboardOpensWithTheKeyOnlyWhenOneIsSet) {
  struct Case {
    const char* config;
    const char* address;
  };
  // The #key= fragment is added only for a non-empty key.
  static const Case CASES[] = {
      {R"({"backend": "https://dash.example"})", "https://dash.example/dashboard.php"},
      {R"({"backend": "https://dash.example", "api_key": ""})",
       "https://dash.example/dashboard.php"},
      {R"({"backend": "https://dash.example", "api_key": "sk-9"})",
       "https://dash.example/dashboard.php#key=sk-9"},
  };
  for (const Case& c : CASES) {
    TempDir case_home;
    FakeToolkit case_toolkit;
    case_home.write(".quellmark/config.json", c.config);
    QuelShell case_shell(case_toolkit, case_home.path(), clock, DEAD_BACKEND);

    case_toolkit.click("Open Dashboard");
    ASSERT_TRUE(case_toolkit.notification_click) << "no click handler registered";
    // A notification click goes the same way as the menu entry, so each case opens the address
    // twice.
    case_toolkit.notification_click();

    EXPECT_EQ(case_toolkit.opened, (std::vector<std::string>{c.address, c.address})) << c.config;
  }
}

// Waits until `backend` has received an upload: the poll now waits in its stall.
void await_upload(const BackendServer& backend) {
  // Once the upload request has arrived, the stalled poll is running, so busy is true.
  while (backend.requests_to(BackendServer::INGEST_PATH).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The backend, a member of this derived fixture, is destroyed before the base's shell, so each
// test settles at its end to let the stalled poll finish first.
class StalledPollTest : public QuelShellTest {
 protected:
  // Starts the shell with `key` and a log to send, and returns once "Sync
  // now" has a poll waiting `stall` for each answer of the backend.
  void start_stalled_poll(std::chrono::milliseconds stall, const std::string& key) {
    backend.set_stall(stall);
    home.write(".claude/projects/p/session.jsonl", CLAUDE_LINE);
    start(R"({"backend": ")" + backend.base_url() + R"(", "api_key": ")" + key + R"("})");
    toolkit.click("Sync now");
    await_upload(backend);
  }

  BackendServer backend;
};

TEST_F(StalledPollTest, MenuAnswersWhileAPollWaitsOnTheNetworkAndNoSecondPollStarts) {
  start_stalled_poll(std::chrono::milliseconds(1000), "sk-1");
  ASSERT_TRUE(shell->busy());
  // These three poll requests are refused by run_if_idle while the first poll runs.
  toolkit.click("Sync now");
  toolkit.fire(0);
  toolkit.fire(1);
  toolkit.click("Open Dashboard");
  // Checked before settle: the dashboard opened while the poll still waited on the backend.
  EXPECT_EQ(toolkit.opened.size(), 1u) << "the menu waited for the poll";
  settle();

  // One upload and one totals request, so the refused polls sent nothing.
  EXPECT_EQ(backend.requests_to(BackendServer::INGEST_PATH).size(), 1u);
  EXPECT_EQ(backend.requests_to(BackendServer::TOTALS_PATH).size(), 1u);
  EXPECT_EQ(toolkit.status_text, "quel $1.25");
  EXPECT_EQ(toolkit.entries.at(7).title, synced());
  EXPECT_EQ(toolkit.notifications.size(), 1u);
}

TEST_F(StalledPollTest, KeySavedDuringAPollIsSavedAndPolledWithAfterIt) {
  start_stalled_poll(std::chrono::milliseconds(300), "sk-old");
  // The padded key is trimmed when it is saved.
  toolkit.dialog_answer = {.accepted = true, .text = " sk-new "};
  // Save is queued with run_after behind the stalled poll rather than refused, followed by a poll
  // with the new key.
  toolkit.click("Set API key\u2026");
  settle();

  EXPECT_EQ(load_config(home.path()).value("api_key", ""), "sk-new");
  const std::vector<BackendServer::Request> totals =
      backend.requests_to(BackendServer::TOTALS_PATH);
  ASSERT_EQ(totals.size(), 2u);
  // The first totals request belongs to the poll already running with the old key, and the second
  // to the poll after the save.
  EXPECT_EQ(totals[0].header("Authorization"), "Bearer sk-old");
  EXPECT_EQ(totals[1].header("Authorization"), "Bearer sk-new");
  toolkit.click("Set API key\u2026");
  ASSERT_EQ(toolkit.dialogs.size(), 2u);
  // publish_settings has updated the shell's copy of the key, so the next dialog and the dashboard
  // address use sk-new.
  EXPECT_EQ(toolkit.dialogs[1].default_text, "sk-new");
  toolkit.click("Open Dashboard");
  EXPECT_EQ(toolkit.opened.back(), backend.base_url() + "/dashboard.php#key=sk-new");
  settle();
}

TEST_F(StalledPollTest, QuitDuringAPollEndsTheRunWithoutWaitingAndSavesNothing) {
  start_stalled_poll(std::chrono::milliseconds(1000), "sk-1");
  const std::string config_before = config_file();

  toolkit.click("Quit");

  // Quit only asks the toolkit to quit and returns while the poll still runs.
  EXPECT_EQ(toolkit.quit_calls, 1);
  EXPECT_TRUE(shell->busy()) << "Quit waited for the poll";
  // Nothing is written on Quit, so the config file is unchanged byte for byte.
  EXPECT_EQ(config_file(), config_before) << "Quit saved something";
  settle();
}

}  // namespace

"""The real `quellmark` on a desktop: a private X server and session bus with a stand-in panel and
notification server, a recording `xdg-open` first on PATH and a loopback backend.

Run inside a private session bus:  dbus-run-session -- /usr/bin/python3 -m unittest quellmark_e2e_test
with QUELLMARK naming the program. Every test has a home directory of its own.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import dbus
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

from desktop import (WATCHER_NAME, Backend, NotificationServer, StatusItem, StatusNotifierWatcher, Xvfb, find_window,
                     pump, registered_items, xdotool, zombie_children)

PROGRAM = os.environ.get("QUELLMARK", "")
KEY = "sk-e2e-0001"
NO_KEY = "Status: set your API key \u2192"
MENU = [
    ("standard", "Today: $0.00", False),
    ("standard", "All-time: $0.00", False),
    ("separator", "", True),
    ("standard", "Open Dashboard", True),
    ("standard", "Sync now", True),
    ("separator", "", True),
    ("standard", "Set API key\u2026", True),
    ("standard", "Status: starting\u2026", False),
    ("separator", "", True),
    ("standard", "Quit", True),
]
CLAUDE_LINE = {"uuid": "e2e-1", "sessionId": "s-e2e", "timestamp": "2026-12-15T10:00:00Z",
               "message": {"model": "claude-sonnet-4-5", "usage": {"input_tokens": 120000, "output_tokens": 9000}}}

# A status-bar host that runs until it is stopped.
LABEL_HOST = ("import dbus; from gi.repository import GLib; from desktop import StatusNotifierWatcher; "
              "StatusNotifierWatcher(dbus.SessionBus()).claim(); GLib.MainLoop().run()")

BUS = WATCHER = NOTIFICATIONS = X = BACKEND = RUNTIME = None


def setUpModule():
    global BUS, WATCHER, NOTIFICATIONS, X, BACKEND, RUNTIME
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        raise RuntimeError("run inside dbus-run-session")
    if not os.access(PROGRAM, os.X_OK):
        raise RuntimeError(f"QUELLMARK={PROGRAM!r} is not a program")
    BUS = dbus.SessionBus()
    WATCHER, NOTIFICATIONS = StatusNotifierWatcher(BUS), NotificationServer(BUS)
    WATCHER.claim()
    NOTIFICATIONS.claim()
    X = Xvfb()
    BACKEND = Backend()
    os.environ["DISPLAY"] = X.display
    os.environ.pop("WAYLAND_DISPLAY", None)
    os.environ["NO_AT_BRIDGE"] = "1"  # no accessibility bus here
    RUNTIME = os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="quellmark-runtime-")


def tearDownModule():
    if BACKEND:
        BACKEND.stop()
    if X:
        X.stop()
    if RUNTIME:
        shutil.rmtree(RUNTIME, ignore_errors=True)


class Home:
    """A home directory with a recording xdg-open, and the program started in it."""

    def __init__(self, test):
        self.path = tempfile.mkdtemp(prefix="quellmark-home-")
        test.addCleanup(shutil.rmtree, self.path, True)
        self.bin = os.path.join(self.path, "bin")
        os.makedirs(self.bin)
        self.opened_log = os.path.join(self.path, "opened.log")
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as script:
            script.write(f'#!/bin/sh\nprintf "%s|%s\\n" "$#" "$1" >> "{self.opened_log}"\n')
        os.chmod(opener, 0o755)
        self.config_path = os.path.join(self.path, ".quellmark", "config.json")
        self.process = None

    def write_config(self, config):
        os.makedirs(os.path.dirname(self.config_path), exist_ok=True)
        with open(self.config_path, "w") as f:
            json.dump(config, f)

    def config(self):
        with open(self.config_path) as f:
            return json.load(f)

    def write_claude_log(self, records):
        folder = os.path.join(self.path, ".claude", "projects", "e2e")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "session.jsonl"), "w") as log:
            log.writelines(json.dumps(r) + "\n" for r in records)

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def environment(self, **changes):
        env = dict(os.environ, HOME=self.path, PATH=f"{self.bin}:{os.environ['PATH']}")
        for name, value in changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def start(self, program=PROGRAM, **env):
        self.stderr = open(os.path.join(self.path, "stderr.log"), "w+")
        self.process = subprocess.Popen([program], env=self.environment(**env), stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr)
        return self.process

    def stderr_text(self):
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        if self.process:
            self.stderr.close()

    def run_to_end(self, program=PROGRAM, **env):
        """Runs the program expecting it to stop by itself: (exit status, stdout, stderr)."""
        done = subprocess.run([program], env=self.environment(**env), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)
        return done.returncode, done.stdout, done.stderr


def amount_icon(props):
    """The amount icon a panel finds by the item's icon name in its theme folder, at 22 pixels."""
    name = props["IconName"]
    path = os.path.join(props["IconThemePath"], "hicolor", "22x22", "apps", name + ".png")
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    return {"name": name, "file": path, "size": (pixbuf.get_width(), pixbuf.get_height()),
            "pixels": pixbuf.get_pixels()}


class DesktopTest(unittest.TestCase):
    def setUp(self):
        BACKEND.release_uploads()
        BACKEND.clear()
        NOTIFICATIONS.posted.clear()
        WATCHER.items.clear()
        self.home = Home(self)
        self.addCleanup(self.home.stop)

    def start(self):
        """Starts the program and returns its status item once it registered."""
        process = self.home.start()
        registered = pump(lambda: WATCHER.items or process.poll() is not None, 15)
        self.assertTrue(registered and WATCHER.items,
                        f"no item registered; exit {process.poll()}; stderr: {self.home.stderr_text()}")
        return StatusItem(BUS, *WATCHER.items[0])

    def labels(self, item):
        return [label for _, _, label, _ in item.menu()]

    def wait_for_entry(self, item, predicate, timeout=10):
        found = []

        def shown():
            found[:] = [label for label in self.labels(item) if predicate(label)]
            return bool(found)

        self.assertTrue(pump(shown, timeout), f"menu never showed it: {self.labels(item)}")
        return found[0]


class StatusItemTest(DesktopTest):
    def test_item_registers_with_zero_spend_its_icon_and_the_ten_entry_menu(self):
        self.home.write_config({"backend": BACKEND.url})
        item = self.start()
        owner_pid = BUS.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "GetConnectionUnixProcessID", "s", (item.bus_name,))
        self.assertEqual(int(owner_pid), self.home.process.pid)
        props = item.properties()
        self.assertEqual(props["Id"], "quellmark")
        self.assertEqual(props["Status"], "Active")
        # The stand-in is no host known to draw labels: the amount will go into the icon.
        self.assertEqual(props["XAyatanaLabel"], "")
        self.assertEqual(props["Title"], "Today: $0.00\nAll-time: $0.00\nStatus: starting\u2026")
        self.assertEqual(props["IconName"], "quellmark")
        self.assertTrue(os.path.isfile(os.path.join(props["IconThemePath"], "quellmark.svg")), props)
        self.assertEqual([entry[1:] for entry in item.menu()], MENU)

        # The first poll, 2 seconds after start, finds no key: nothing is sent.
        self.wait_for_entry(item, lambda label: label == NO_KEY)
        self.assertEqual(BACKEND.requests, [])
        self.assertEqual(item.properties()["IconName"], "quellmark", "no amount before the first totals")
        self.assertEqual(item.properties()["Title"], f"Today: $0.00\nAll-time: $0.00\n{NO_KEY}")

    def test_polls_show_the_spend_and_sync_now_polls_at_once(self):
        self.home.write_config({"backend": BACKEND.url, "api_key": KEY})
        started = time.monotonic()
        item = self.start()
        self.assertTrue(pump(lambda: BACKEND.seen("GET", "/api/usage.php"), 10), "the first poll never came")
        self.assertGreater(BACKEND.seen("GET", "/api/usage.php")[0]["at"] - started, 1.5, "polled before 2 s")
        self.assertTrue(pump(lambda: item.properties()["IconName"] != "quellmark", 5), item.properties())
        self.assertEqual(self.labels(item)[:2], ["Today: $1.25", "All-time: $9.50"])
        self.assertRegex(self.labels(item)[7], r"^Status: synced \d\d:\d\d$")
        self.assertRegex(item.properties()["Title"], r"^Today: \$1\.25\nAll-time: \$9\.50\nStatus: synced \d\d:\d\d$")
        first_icon = amount_icon(item.properties())
        self.assertEqual(item.label(), "")
        self.assertEqual(BACKEND.seen("GET", "/api/usage.php")[0]["authorization"], f"Bearer {KEY}")

        polls = len(BACKEND.seen("GET", "/api/usage.php"))
        BACKEND.usage = {"ok": True, "today": {"cost_usd": 1234.5}, "totals": {"cost_usd": 9999}}
        item.click("Sync now")
        self.assertTrue(pump(lambda: len(BACKEND.seen("GET", "/api/usage.php")) > polls, 5),
                        "Sync now did not poll")
        self.assertTrue(pump(lambda: item.properties()["Title"].startswith("Today: $1234.50\n"), 5),
                        item.properties())
        second_icon = amount_icon(item.properties())
        self.assertNotEqual(second_icon["name"], first_icon["name"], "a new amount needs a new icon name")
        self.assertNotEqual(second_icon["pixels"], first_icon["pixels"])
        self.assertFalse(os.path.exists(first_icon["file"]), "the old amount's icon was left behind")

    def test_upload_notifies_and_a_click_on_it_opens_the_dashboard(self):
        self.home.write_config({"backend": BACKEND.url, "api_key": KEY})
        self.home.write_claude_log([CLAUDE_LINE])
        item = self.start()
        self.assertTrue(pump(lambda: NOTIFICATIONS.posted, 10), f"no notification; requests {BACKEND.requests}")
        uploads = BACKEND.seen("POST", "/api/ingest.php")
        self.assertEqual(len(uploads), 1)
        events = json.loads(uploads[0]["body"])["events"]
        cost = sum(event["cost_usd"] for event in events)
        posted = NOTIFICATIONS.posted[0]
        self.assertEqual(posted["app_name"], "quellmark")
        self.assertEqual(posted["summary"], "AI active")
        self.assertEqual(posted["body"], "This batch cost ~$%.2f. Click to open your dashboard." % cost)
        self.assertIn("default", posted["actions"])

        dashboard = f"1|{BACKEND.url}/dashboard.php#key={KEY}"
        NOTIFICATIONS.click(posted["id"] + 50)  # another program's notification
        pump(None, 1)
        self.assertEqual(self.home.opened(), [])
        NOTIFICATIONS.click(posted["id"])
        self.assertTrue(pump(lambda: self.home.opened(), 5), "the click opened nothing")
        item.click("Open Dashboard")
        self.assertTrue(pump(lambda: len(self.home.opened()) == 2, 5), self.home.opened())
        self.assertEqual(self.home.opened(), [dashboard, dashboard])
        pump(None, 0.5)
        self.assertEqual(zombie_children(self.home.process.pid), [], "an opener was never reaped")

    def test_key_dialog_saves_the_trimmed_key_and_polls_with_it(self):
        self.home.write_config({"backend": BACKEND.url, "api_key": "sk-old"})
        item = self.start()
        pump(lambda: BACKEND.requests, 5)

        item.click("Set API key\u2026")
        window = find_window("quellmark API key")
        self.assertIsNotNone(window, "the key dialog did not open")
        self.assertEqual(xdotool("windowfocus", "--sync", window).returncode, 0)
        xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", "10", "  sk-typed-9  ")
        xdotool("key", "Return")
        self.assertTrue(pump(lambda: self.home.config().get("api_key") == "sk-typed-9", 5), self.home.config())
        self.assertTrue(pump(lambda: any(r["authorization"] == "Bearer sk-typed-9" for r in BACKEND.requests), 5),
                        "no poll with the new key")

        item.click("Set API key\u2026")
        window = find_window("quellmark API key")
        self.assertIsNotNone(window, "the key dialog did not open again")
        xdotool("windowfocus", "--sync", window)
        xdotool("type", "--delay", "10", "appended")
        xdotool("key", "Escape")
        self.assertTrue(pump(lambda: find_window("quellmark API key", 0.1) is None, 5), "Escape did not close it")
        pump(None, 0.5)
        self.assertEqual(self.home.config().get("api_key"), "sk-typed-9")

    def test_a_host_that_draws_labels_gets_the_label_and_the_plain_icon(self):
        # The stand-in host in a process of its own named as GNOME Shell, which draws labels.
        WATCHER.release()
        self.addCleanup(WATCHER.claim)
        host = subprocess.Popen(["bash", "-c", 'exec -a gnome-shell "$0" -c "$1"', "/usr/bin/python3", LABEL_HOST],
                                cwd=os.path.dirname(os.path.abspath(__file__)))
        self.addCleanup(host.wait, 10)
        self.addCleanup(host.terminate)
        self.assertTrue(pump(lambda: BUS.name_has_owner(WATCHER_NAME), 10), "the stand-in GNOME Shell did not start")

        self.home.write_config({"backend": BACKEND.url, "api_key": KEY})
        process = self.home.start()
        self.assertTrue(pump(lambda: registered_items(BUS) or process.poll() is not None, 15) and registered_items(BUS),
                        f"no item registered; stderr: {self.home.stderr_text()}")
        item = StatusItem(BUS, *registered_items(BUS)[0])
        self.assertTrue(pump(lambda: item.label() == "quel $1.25", 10), item.properties())
        props = item.properties()
        self.assertEqual(props["IconName"], "quellmark", "the amount would show twice")
        self.assertTrue(props["Title"].startswith("Today: $1.25\nAll-time: $9.50\nStatus: synced "), props)

    def test_a_second_instance_leaves_the_first_alone(self):
        self.home.write_config({"backend": BACKEND.url})
        self.start()
        status, out, err = self.home.run_to_end()
        self.assertEqual((status, out, err), (0, "", "quellmark is already running\n"))
        self.assertEqual(len(WATCHER.items), 1)
        self.assertIsNone(self.home.process.poll())

    def test_quit_exits_zero_and_writes_nothing(self):
        self.home.write_config({"backend": BACKEND.url})
        with open(self.home.config_path) as f:
            before = f.read()
        item = self.start()
        self.wait_for_entry(item, lambda label: label == NO_KEY)
        item.click("Quit")
        self.assertTrue(pump(lambda: self.home.process.poll() is not None, 5), "still running after Quit")
        self.assertEqual(self.home.process.returncode, 0)
        self.assertTrue(pump(lambda: not WATCHER.items, 5), "the item stayed registered")
        with open(self.home.config_path) as f:
            self.assertEqual(f.read(), before)

    def test_while_an_upload_stalls_the_menu_answers_and_quit_exits_at_once(self):
        BACKEND.hold_uploads()
        self.addCleanup(BACKEND.release_uploads)
        self.home.write_config({"backend": BACKEND.url, "api_key": KEY})
        self.home.write_claude_log([CLAUDE_LINE])
        item = self.start()
        self.assertTrue(pump(lambda: BACKEND.seen("POST", "/api/ingest.php"), 10), "no upload started")

        asked = time.monotonic()
        menu = item.menu()
        self.assertLess(time.monotonic() - asked, 1.0, "the menu waited for the upload")
        self.assertEqual([entry[1:] for entry in menu], MENU)

        item.click("Quit")
        clicked = time.monotonic()
        self.assertTrue(pump(lambda: self.home.process.poll() is not None, 5), "still running after Quit")
        self.assertLess(time.monotonic() - clicked, 1.0, "Quit waited for the upload")
        self.assertEqual(self.home.process.returncode, 0)


class MissingDependencyTest(DesktopTest):
    def test_program_itself_links_no_desktop_library(self):
        headers = subprocess.run(["objdump", "-p", PROGRAM], capture_output=True, text=True, check=True).stdout
        needed = [line.split()[1] for line in headers.splitlines() if line.strip().startswith("NEEDED")]
        self.assertTrue(needed, headers)
        for library in needed:
            self.assertNotRegex(library, r"gtk|gdk|glib|gobject|gio|appindicator|notify|dbus", needed)

    def assert_missing(self, outcome, needle):
        status, out, err = outcome
        self.assertEqual(status, 1, err)
        self.assertEqual(out, "")
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].startswith("Missing dependency: "), lines[0])
        self.assertIn(needle, lines[0])

    def test_without_its_desktop_module(self):
        alone = os.path.join(self.home.path, "elsewhere", "quellmark")
        os.makedirs(os.path.dirname(alone))
        shutil.copy(PROGRAM, alone)
        self.assert_missing(self.home.run_to_end(alone), "libgtk-3-0 libayatana-appindicator3-1 libnotify4")

    def test_without_a_display(self):
        self.assert_missing(self.home.run_to_end(DISPLAY=None, WAYLAND_DISPLAY=None), "graphical desktop session")

    def test_without_a_session_bus(self):
        self.assert_missing(self.home.run_to_end(DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus"),
                            "D-Bus session bus")

    def test_without_a_status_bar_host(self):
        WATCHER.release()
        try:
            self.assert_missing(self.home.run_to_end(), "gnome-shell-extension-appindicator")
        finally:
            WATCHER.claim()

    def test_a_panel_that_comes_up_shortly_after_is_waited_for(self):
        WATCHER.release()
        try:
            process = self.home.start()
            pump(None, 1)
        finally:
            WATCHER.claim()
        self.assertTrue(pump(lambda: WATCHER.items, 15), f"no item registered; exit {process.poll()}")


if __name__ == "__main__":
    unittest.main(verbosity=2)

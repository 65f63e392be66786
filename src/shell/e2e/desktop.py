"""The desktop around the program under test: a private X server, a stand-in panel
(org.kde.StatusNotifierWatcher) and notification server on the session bus, a recording
backend on loopback, and the client side of the StatusNotifierItem and dbusmenu protocols.

Everything the program calls runs on this process's GLib main loop, so every wait pumps it.
"""
import json
import os
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS_NAME = "org.freedesktop.Notifications"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


# Waits for a condition are upper bounds: stretched, they cost nothing when all is
# well and keep a loaded CI machine (sanitizers, parallel tests) from failing them.
WAIT_STRETCH = 3


def pump(until=None, timeout=5.0):
    """Runs the main loop until `until()` is true (True) or `timeout` seconds passed (False).
    Without `until` it runs the loop for exactly `timeout` seconds; with one, the wait is
    stretched by WAIT_STRETCH."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + (timeout if until is None else timeout * WAIT_STRETCH)
    while True:
        while context.pending():
            context.iteration(False)
        if until is not None and until():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


def plain(value):
    """dbus-python values as plain Python values."""
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64,
                          dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Struct):
        return tuple(plain(v) for v in value)
    if isinstance(value, dbus.Dictionary):
        return {plain(k): plain(v) for k, v in value.items()}
    return value


class Xvfb:
    """A private X server on a display number it picks itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb reported no display")
        self.display = ":" + number.decode()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


class StatusNotifierWatcher(dbus.service.Object):
    """What a panel provides: items register here (libayatana-appindicator passes its object path)."""

    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []  # (bus name, object path)
        bus.add_signal_receiver(self._owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    def claim(self):
        reply = self.bus.request_name(WATCHER_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            raise RuntimeError("another status-bar host owns the watcher name")

    def release(self):
        self.bus.release_name(WATCHER_NAME)

    def _owner_changed(self, name, old_owner, new_owner):
        if not new_owner:
            self.items = [item for item in self.items if item[0] != name]

    @dbus.service.method(WATCHER_NAME, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            self.items.append((str(sender), str(service)))
        else:
            self.items.append((str(service), "/StatusNotifierItem"))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER_NAME, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties()

    def _properties(self):
        return {"RegisteredStatusNotifierItems": dbus.Array([f"{n}{p}" for n, p in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.signal(WATCHER_NAME, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass


def registered_items(bus):
    """The items registered with whichever watcher owns the name: (bus name, object path)."""
    watcher = bus.get_object(WATCHER_NAME, "/StatusNotifierWatcher", introspect=False)
    entries = watcher.Get(WATCHER_NAME, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE)
    return [(str(entry).split("/", 1)[0], "/" + str(entry).split("/", 1)[1]) for entry in entries]


def owner_pid(bus, bus_name):
    return int(bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", "s", (bus_name,)))


class NotificationServer(dbus.service.Object):
    """What a notification daemon provides: records Notify calls, and clicks like a user."""

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.bus = bus
        self.posted = []
        self._next_id = 7

    def claim(self):
        reply = self.bus.request_name(NOTIFICATIONS_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            raise RuntimeError("another notification server owns the name")

    @dbus.service.method(NOTIFICATIONS_NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        self._next_id += 1
        actions = [str(a) for a in actions]
        self.posted.append({"id": self._next_id, "app_name": str(app_name), "summary": str(summary),
                            "body": str(body), "actions": dict(zip(actions[0::2], actions[1::2]))})
        return dbus.UInt32(self._next_id)

    @dbus.service.method(NOTIFICATIONS_NAME, in_signature="u")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, dbus.UInt32(3))

    @dbus.service.method(NOTIFICATIONS_NAME, out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(["actions", "body"], signature="s")

    @dbus.service.method(NOTIFICATIONS_NAME, out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "quellmark-tests", "1.0", "1.2")

    @dbus.service.signal(NOTIFICATIONS_NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.signal(NOTIFICATIONS_NAME, signature="us")
    def ActionInvoked(self, notification_id, action):
        pass

    def click(self, notification_id):
        """A click on the body, broadcast to every listener as daemons do."""
        self.ActionInvoked(dbus.UInt32(notification_id), "default")


class StatusItem:
    """A registered item and its menu, as a panel reads them."""

    def __init__(self, bus, bus_name, path):
        self.bus, self.bus_name = bus, bus_name
        self.item = bus.get_object(bus_name, path, introspect=False)

    def properties(self):
        return plain(self.item.GetAll(ITEM_IFACE, dbus_interface=dbus.PROPERTIES_IFACE, timeout=5))

    def label(self):
        return self.properties()["XAyatanaLabel"]

    def _menu(self):
        return self.bus.get_object(self.bus_name, self.properties()["Menu"], introspect=False)

    def menu(self):
        """The top-level entries: (id, kind, label, enabled), hidden entries left out."""
        _, (_, _, children) = self._menu().GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"),
                                                     dbus_interface=MENU_IFACE, timeout=5)
        entries = []
        for entry_id, props, _ in plain(children):
            if props.get("visible", True):
                entries.append((entry_id, props.get("type", "standard"), props.get("label", ""),
                                props.get("enabled", True)))
        return entries

    def click(self, label):
        """Sends the panel's click on the entry labelled `label`, without waiting, as panels do."""
        matches = [entry_id for entry_id, _, text, _ in self.menu() if text == label]
        if not matches:
            raise AssertionError(f"no menu entry {label!r} in {self.menu()}")
        self._menu().Event(dbus.Int32(matches[0]), "clicked", dbus.Int32(0, variant_level=1),
                           dbus.UInt32(int(time.time())), dbus_interface=MENU_IFACE, ignore_reply=True)


class Backend:
    """A backend on loopback that records every request and answers as the real one does."""

    USAGE = {"ok": True, "today": {"cost_usd": 1.25}, "totals": {"cost_usd": 9.5}}

    # Longest an upload is held back; far beyond any test.
    HOLD_LIMIT = 120

    def __init__(self):
        self.requests = []
        self.usage = Backend.USAGE
        self._lock = threading.Lock()
        self._uploads_open = threading.Event()
        self._uploads_open.set()
        backend = self

        class Handler(BaseHTTPRequestHandler):
            def _answer(self, body):
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _record(self, body=b""):
                with backend._lock:
                    backend.requests.append({"at": time.monotonic(), "method": self.command, "path": self.path,
                                             "authorization": self.headers.get("Authorization"), "body": body})

            def do_POST(self):
                self._record(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
                backend._uploads_open.wait(Backend.HOLD_LIMIT)
                self._answer({"ok": True})

            def do_GET(self):
                self._record()
                if self.path.startswith("/api/usage.php"):
                    self._answer(backend.usage)
                else:
                    self.send_error(404)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def hold_uploads(self):
        """Uploads are recorded, then left unanswered until release_uploads."""
        self._uploads_open.clear()

    def release_uploads(self):
        self._uploads_open.set()

    def seen(self, method, path):
        with self._lock:
            return [r for r in self.requests if r["method"] == method and r["path"].startswith(path)]

    def clear(self):
        with self._lock:
            self.requests.clear()
        self.usage = Backend.USAGE

    def stop(self):
        self.release_uploads()
        self.server.shutdown()
        self.server.server_close()


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10)


def find_window(title, timeout=10.0):
    """The id of the visible window titled exactly `title`, or None."""
    found = []

    def shown():
        result = xdotool("search", "--onlyvisible", "--name", f"^{title}$")
        found[:] = result.stdout.split()
        return bool(found)

    return found[-1] if pump(shown, timeout) else None


def zombie_children(pid):
    """Process ids of the finished but unreaped children of `pid`."""
    zombies = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            zombies.append(int(entry))
    return zombies

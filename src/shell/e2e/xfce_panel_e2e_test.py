"""The real `quellmark` on Debian's real XFCE panel: a private X server and session bus with xfconfd and
xfce4-panel holding one Status Tray, and a loopback backend. The panel's own watcher takes the item and the
panel draws it; screenshots of the panel go to QUELLMARK_SHOTS when that names a folder.

Run inside a private session bus:  dbus-run-session -- /usr/bin/python3 -m unittest xfce_panel_e2e_test
with QUELLMARK naming the program.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import dbus
import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gdk, GdkPixbuf  # noqa: E402

from desktop import (WATCHER_NAME, Backend, StatusItem, Xvfb, owner_pid, pump,  # noqa: E402
                     registered_items, xdotool)
from quellmark_e2e_test import KEY, Home  # noqa: E402

XFCONF_SERVICE = "/usr/share/dbus-1/services/org.xfce.Xfconf.service"
PANEL_HEIGHT = 26
TOOLTIP_ROOM = 120  # the panel and what opens below it
# One panel along the top edge with the Status Tray as its only plugin.
PANEL_CONFIG = f"""<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{PANEL_HEIGHT}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""
# The badge's blue, as the panel draws it.
BADGE = (0x2F, 0x6F, 0xDF)

BUS = X = SCREEN = BACKEND = PANEL = XFCONF = SESSION = None


def xfconfd():
    with open(XFCONF_SERVICE) as service:
        return re.search(r"^Exec=(\S+)", service.read(), re.M).group(1)


def setUpModule():
    global BUS, X, SCREEN, BACKEND, PANEL, XFCONF, SESSION
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        raise RuntimeError("run inside dbus-run-session")
    BUS = dbus.SessionBus()
    X = Xvfb()
    SCREEN = Gdk.Display.open(X.display).get_default_screen()
    BACKEND = Backend()
    SESSION = tempfile.mkdtemp(prefix="quellmark-xfce-")
    config = os.path.join(SESSION, "config", "xfce4", "xfconf", "xfce-perchannel-xml")
    os.makedirs(config)
    with open(os.path.join(config, "xfce4-panel.xml"), "w") as f:
        f.write(PANEL_CONFIG)
    runtime = os.path.join(SESSION, "runtime")
    os.makedirs(runtime, mode=0o700)
    # The panel keeps its settings and caches in the session's folder, not in the user's home.
    os.environ.update(DISPLAY=X.display, NO_AT_BRIDGE="1", XDG_RUNTIME_DIR=runtime,
                      XDG_CONFIG_HOME=os.path.join(SESSION, "config"), XDG_CACHE_HOME=os.path.join(SESSION, "cache"),
                      XDG_DATA_HOME=os.path.join(SESSION, "data"))
    os.environ.pop("WAYLAND_DISPLAY", None)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    # Started here rather than by the bus, which would not pass it our configuration folder.
    XFCONF = subprocess.Popen([xfconfd()], **quiet)
    pump(lambda: BUS.name_has_owner("org.xfce.Xfconf"), 5)
    PANEL = subprocess.Popen(["xfce4-panel", "--disable-wm-check"], **quiet)
    if not pump(lambda: BUS.name_has_owner(WATCHER_NAME), 15):
        raise RuntimeError("the XFCE panel's Status Tray took no watcher name")


def tearDownModule():
    for process in (PANEL, XFCONF):
        if process and process.poll() is None:
            process.terminate()
            process.wait(10)
    if BACKEND:
        BACKEND.stop()
    if X:
        X.stop()
    if SESSION:
        shutil.rmtree(SESSION, ignore_errors=True)


def panel_strip():
    """The panel as drawn on the screen."""
    return screen(PANEL_HEIGHT)


def badge_pixels(strip):
    """The (x, y) of the panel's pixels that show the badge's blue."""
    data, stride, channels = strip.get_pixels(), strip.get_rowstride(), strip.get_n_channels()
    return [(x, y) for y in range(strip.get_height()) for x in range(strip.get_width())
            if tuple(data[y * stride + x * channels:y * stride + x * channels + 3]) == BADGE]


def shows_icon(strip, png):
    """Whether the panel shows the icon file `png` pixel for pixel (its opaque pixels), near the badge."""
    icon = GdkPixbuf.Pixbuf.new_from_file(png)
    badge = badge_pixels(strip)
    if not badge or icon.get_n_channels() != 4:
        return False
    data, stride, channels = strip.get_pixels(), strip.get_rowstride(), strip.get_n_channels()
    pixels, icon_stride = icon.get_pixels(), icon.get_rowstride()
    opaque = [(x, y, tuple(pixels[y * icon_stride + x * 4:y * icon_stride + x * 4 + 3]))
              for y in range(icon.get_height()) for x in range(icon.get_width())
              if pixels[y * icon_stride + x * 4 + 3] == 255]
    left, top = min(p[0] for p in badge), min(p[1] for p in badge)
    for ox in range(max(left - 4, 0), left + 1):
        for oy in range(max(top - 4, 0), top + 1):
            if oy + icon.get_height() > strip.get_height() or ox + icon.get_width() > strip.get_width():
                continue
            if all(tuple(data[(oy + y) * stride + (ox + x) * channels:(oy + y) * stride + (ox + x) * channels + 3])
                   == rgb for x, y, rgb in opaque):
                return True
    return False


def amount_icon_file(props):
    """The file a panel finds for the item's icon name at 22 pixels, the Status Tray's size."""
    return os.path.join(props["IconThemePath"], "hicolor", "22x22", "apps", props["IconName"] + ".png")


def screen(height):
    root = SCREEN.get_root_window()
    return Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), height)


def save_shot(strip, name):
    folder = os.environ.get("QUELLMARK_SHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        strip.savev(os.path.join(folder, name), "png", [], [])


class XfcePanelTest(unittest.TestCase):
    def setUp(self):
        BACKEND.clear()
        self.home = Home(self)
        self.addCleanup(self.home.stop)

    def start(self):
        """Starts the program and returns its item once the panel's watcher holds it."""
        process = self.home.start()
        mine = []

        def registered():
            mine[:] = [item for item in registered_items(BUS) if owner_pid(BUS, item[0]) == process.pid]
            return bool(mine) or process.poll() is not None

        self.assertTrue(pump(registered, 15) and mine,
                        f"not registered with the panel; exit {process.poll()}; stderr: {self.home.stderr_text()}")
        return StatusItem(BUS, *mine[0])

    def test_the_panel_draws_the_amount_and_redraws_it_when_the_spend_changes(self):
        BACKEND.usage = {"ok": True, "today": {"cost_usd": 3.2}, "totals": {"cost_usd": 41.5}}
        self.home.write_config({"backend": BACKEND.url, "api_key": KEY})
        item = self.start()
        # The panel may show a stand-in until it has loaded the item's icon.
        self.assertTrue(pump(lambda: badge_pixels(panel_strip()), 10), "the panel does not show the item's icon")

        self.assertTrue(pump(lambda: item.properties()["IconName"] != "quellmark", 10), item.properties())
        props = item.properties()
        self.assertEqual(props["XAyatanaLabel"], "", "XFCE draws no labels: the amount is in the icon")
        self.assertRegex(props["Title"], r"^Today: \$3\.20\nAll-time: \$41\.50\nStatus: synced \d\d:\d\d$")
        three = amount_icon_file(props)
        self.assertTrue(pump(lambda: shows_icon(panel_strip(), three), 10), "the panel does not draw the amount icon")
        save_shot(panel_strip(), "xfce-panel-3-dollars.png")

        BACKEND.usage = {"ok": True, "today": {"cost_usd": 1234.5}, "totals": {"cost_usd": 5210}}
        item.click("Sync now")
        self.assertTrue(pump(lambda: item.properties()["Title"].startswith("Today: $1234.50\n"), 10),
                        item.properties())
        thousands = amount_icon_file(item.properties())
        self.assertNotEqual(thousands, three)
        self.assertTrue(pump(lambda: shows_icon(panel_strip(), thousands), 10), "the panel kept the old amount")
        strip = panel_strip()
        save_shot(strip, "xfce-panel-1.2k-dollars.png")
        badge = badge_pixels(strip)

        # Hovering: the panel opens its tooltip below itself.
        below = screen(TOOLTIP_ROOM)
        x = sum(p[0] for p in badge) // len(badge)
        y = sum(p[1] for p in badge) // len(badge)
        xdotool("mousemove", str(x), str(y))
        self.assertTrue(pump(lambda: screen(TOOLTIP_ROOM).get_pixels() != below.get_pixels(), 10),
                        "no tooltip on hovering")
        pump(None, 0.5)
        save_shot(screen(TOOLTIP_ROOM), "xfce-panel-tooltip.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""Reads back the Info.plist that CMake makes for quellmark.app.

Usage: info_plist_test.py INFO_PLIST VERSION EXECUTABLE ICON BUNDLE_ID
The bundle itself is built only on a Mac; its Info.plist is made everywhere,
so that a mistake in it shows here.
"""

import plistlib
import re
import sys
import unittest

PLIST, VERSION, EXECUTABLE, ICON, BUNDLE_ID = sys.argv[1:6]
# The login item of macOS 13 is the oldest service the program uses.
OLDEST_MACOS = (13, 0)


class InfoPlistTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(PLIST, "rb") as file:
            cls.raw = file.read()
        cls.info = plistlib.loads(cls.raw)

    def test_every_placeholder_was_filled(self):
        self.assertIsNone(re.search(rb"@\w+@|\$\{", self.raw))

    def test_names_the_built_executable_icon_and_version(self):
        expected = {
            "CFBundleExecutable": EXECUTABLE,
            "CFBundleIconFile": ICON,
            "CFBundleIdentifier": BUNDLE_ID,
            "CFBundleShortVersionString": VERSION,
            "CFBundleVersion": VERSION,
            "CFBundlePackageType": "APPL",
        }
        for key, value in expected.items():
            self.assertEqual(self.info.get(key), value, key)

    def test_runs_in_the_menu_bar_only_on_a_macos_with_login_items(self):
        self.assertIs(self.info.get("LSUIElement"), True)
        minimum = tuple(int(part) for part in self.info["LSMinimumSystemVersion"].split("."))
        self.assertGreaterEqual(minimum, OLDEST_MACOS)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

#!/usr/bin/env python3
"""Each rule of the source check passes the real toolkit and fails a copy
broken in the way that rule exists for."""

import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import appkit_source_check as check  # noqa: E402

SHELL_DIR = pathlib.Path(__file__).parent.parent
TOOLKIT = (SHELL_DIR / check.TOOLKIT_FILE).read_text(encoding="utf-8")

# (what the copy breaks, text replaced, its replacement, words of the report)
BREAKAGES = [
    ("menu enables entries", "autoenablesItems = NO", "autoenablesItems = YES", "autoenablesItems"),
    ("timer in the default mode", "forMode:NSRunLoopCommonModes", "forMode:NSDefaultRunLoopMode",
     "NSRunLoopCommonModes"),
    ("target only the menu item holds", "item.target = _native->events",
     "item.target = [[QMToolkitEvents alloc] initWithToolkit:this]", "target is not held"),
    ("delegate only the centre holds", ".delegate = _native->events",
     ".delegate = [[QMToolkitEvents alloc] initWithToolkit:this]", "delegate is not held"),
    ("weak member", "QMToolkitEvents* events = nil;", "__weak QMToolkitEvents* events = nil;",
     "weak reference"),
    ("status item in a local", "_native->item = [[NSStatusBar", "NSStatusItem* shown = [[NSStatusBar",
     "status item is not held"),
    ("misspelt click selector", "didReceiveNotificationResponse:(UNNotificationResponse*)response",
     "didReceiveNotificationResponce:(UNNotificationResponse*)response",
     "didReceiveNotificationResponce"),
    ("misspelt presentation selector", "willPresentNotification:(UNNotification*)",
     "willPresentNotifications:(UNNotification*)", "missing notification delegate method"),
    ("Cancel first", "addButtonWithTitle:ns_string(input.accept_label)",
     "addButtonWithTitle:ns_string(input.cancel_label)", "first button"),
    ("title on the item", "_native->item.button.title =", "_native->item.title =",
     "button"),
    ("GNUstep API", "#include <map>", "#include <map>\n#import <GNUstepBase/GSObjCRuntime.h>",
     "GNUstep-only"),
    ("old notification centre", "#include <map>",
     "#include <map>\nstatic NSUserNotificationCenter* centre;", "NSUserNotificationCenter"),
]


def problems_of(text):
    return check.check_any(text) + check.check_toolkit(text)


class SourceCheckTest(unittest.TestCase):
    def test_the_toolkit_passes(self):
        self.assertEqual(check.check_dir(SHELL_DIR), [])

    def test_each_breakage_is_reported(self):
        for why, old, new, report in BREAKAGES:
            with self.subTest(why):
                self.assertIn(old, TOOLKIT, "the toolkit changed: update this breakage")
                found = problems_of(TOOLKIT.replace(old, new, 1))
                self.assertTrue(any(report in problem for problem in found), found)

    def test_a_rule_named_in_a_comment_counts_for_nothing(self):
        commented = TOOLKIT.replace("autoenablesItems = NO", "autoenablesItems = YES", 1)
        commented += "\n// _native->menu.autoenablesItems = NO;\n"
        self.assertTrue(any("autoenablesItems" in p for p in problems_of(commented)))


if __name__ == "__main__":
    unittest.main()

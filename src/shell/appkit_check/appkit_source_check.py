#!/usr/bin/env python3
"""Checks the AppKit layer's sources for what compiling them cannot show.

The compile check against GNUstep's headers accepts code that a Mac would
accept, but not everything it accepts works there: an optional delegate
method with a misspelt selector is never called, a timer in the default run
loop mode stops while the menu is open, and so on. These rules are the
mechanical half of the review checklist at the top of appkit_toolkit.mm.

Usage: appkit_source_check.py SHELL_DIR
Prints one line per broken rule and exits 1 when there is any.
"""

import pathlib
import re
import sys

TOOLKIT_FILE = "appkit_toolkit.mm"

DELEGATE_SELECTORS = {
    "userNotificationCenter:willPresentNotification:withCompletionHandler:",
    "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:",
}

# Names that exist only in GNUstep, and the stand-ins the compile check uses.
GNUSTEP_ONLY = re.compile(r"\bGS[A-Z]\w*|GNUstep|gnustep_gaps")
DEPRECATED_NOTIFICATIONS = re.compile(r"\bNSUserNotification\w*")


def without_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def skip_parenthesised(text, at):
    """The index just past the balanced parentheses that open at `at`."""
    depth = 0
    for index in range(at, len(text)):
        if text[index] == "(":
            depth += 1
        elif text[index] == ")":
            depth -= 1
            if depth == 0:
                return index + 1
    return len(text)


def method_selectors(text):
    """The selectors of the Objective-C methods defined or declared in `text`."""
    selectors = []
    for start in re.finditer(r"^[-+]\s*\(", text, flags=re.M):
        at = skip_parenthesised(text, start.end() - 1)
        parts = []
        while True:
            keyword = re.compile(r"\s*(\w+)\s*(:?)").match(text, at)
            if not keyword:
                break
            parts.append(keyword.group(1) + keyword.group(2))
            at = keyword.end()
            if not keyword.group(2):
                break
            type_start = re.compile(r"\s*\(").match(text, at)
            if type_start:
                at = skip_parenthesised(text, type_start.end() - 1)
            parameter = re.compile(r"\s*\w+").match(text, at)
            if parameter:
                at = parameter.end()
        selectors.append("".join(parts))
    return selectors


def check_any(text):
    """Rules for every Objective-C++ file of the shell."""
    code = without_comments(text)
    problems = []
    if GNUSTEP_ONLY.search(code):
        problems.append("GNUstep-only API: " + GNUSTEP_ONLY.search(code).group(0))
    if DEPRECATED_NOTIFICATIONS.search(code):
        problems.append("deprecated NSUserNotificationCenter API: use UNUserNotificationCenter")
    return problems


def check_toolkit(text):
    """Rules for the Toolkit implementation."""
    code = without_comments(text)
    problems = []

    if not re.search(r"\.autoenablesItems\s*=\s*NO\s*;", code):
        problems.append("autoenablesItems is not switched off: display-only entries would be enabled")

    if not re.search(r"addTimer:", code) or re.search(
        r"addTimer:[^;]*forMode:\s*(?!NSRunLoopCommonModes\b)", code
    ) or re.search(r"scheduledTimerWith", code):
        problems.append("a timer outside NSRunLoopCommonModes: polls would stop while the menu is open")

    if re.search(r"__weak|__unsafe_unretained", code):
        problems.append("a weak reference: menu targets and delegates must be held strongly")
    for role in ("target", "delegate"):
        for value in re.findall(r"\." + role + r"\s*=\s*([^;]*);", code):
            if not re.fullmatch(r"[\w>.-]+", value.strip()):
                problems.append(
                    f"the {role} is not held by a member ({value.strip()}): AppKit keeps it weakly"
                )
    if not re.search(r"(\w+->\w+|\b_\w+)\s*=\s*\[\[NSStatusBar\s+systemStatusBar\]\s+statusItemWithLength:", code):
        problems.append("the status item is not held by a member: it would disappear")

    defined = {s for s in method_selectors(code) if s.startswith("userNotificationCenter")}
    for selector in sorted(defined - DELEGATE_SELECTORS):
        problems.append("unknown notification delegate selector: " + selector)
    for selector in sorted(DELEGATE_SELECTORS - defined):
        problems.append("missing notification delegate method: " + selector)

    buttons = re.findall(r"addButtonWithTitle:([^\]]*)\]", code)
    if len(buttons) != 2 or "accept_label" not in buttons[0] or "cancel_label" not in buttons[1]:
        problems.append("the alert's first button must be the accept (Save) button, the second Cancel")

    items = set(re.findall(r"NSStatusItem\s*\*\s*(\w+)", code))
    for item in items:
        if re.search(r"\b" + item + r"\.(title|attributedTitle)\s*=|\[[^\]]*\b" + item + r"\s+setTitle:", code):
            problems.append("the status text is set on the status item, not on its button")
    if not re.search(r"\.button\.title\s*=", code):
        problems.append("the status text is never set on the status item's button")
    return problems


def check_dir(shell_dir):
    problems = []
    for source in sorted(pathlib.Path(shell_dir).glob("*.mm")):
        text = source.read_text(encoding="utf-8")
        found = check_any(text) + (check_toolkit(text) if source.name == TOOLKIT_FILE else [])
        problems += [f"{source.name}: {problem}" for problem in found]
    return problems


def main(argv):
    if len(argv) != 2:
        print("usage: appkit_source_check.py SHELL_DIR", file=sys.stderr)
        return 2
    if not (pathlib.Path(argv[1]) / TOOLKIT_FILE).is_file():
        print(f"no {TOOLKIT_FILE} in {argv[1]}", file=sys.stderr)
        return 2
    problems = check_dir(argv[1])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Every program answers --help and --version and refuses what it does not know.

The programs come from the environment: QUELLMARK, QUELLMARK_AGENT and
QUELLMARK_SERVER hold their paths, QUELLMARK_VERSION the project's version.
"""
import os
import subprocess
import tempfile
import unittest

PROGRAMS = {
    "quellmark": os.environ["QUELLMARK"],
    "quellmark-agent": os.environ["QUELLMARK_AGENT"],
    "quellmark-server": os.environ["QUELLMARK_SERVER"],
}
VERSION = os.environ["QUELLMARK_VERSION"]

# (program, arguments, the error line) for command lines each program refuses.
REFUSED = [
    ("quellmark", ["--bogus"], "quellmark: unknown option '--bogus'"),
    ("quellmark", ["stray"], "quellmark: unknown option 'stray'"),
    ("quellmark", ["--help", "--version"], "quellmark: one option at most"),
    ("quellmark-agent", ["--bogus"], "quellmark-agent: unknown option '--bogus'"),
    ("quellmark-agent", ["-h"], "quellmark-agent: unknown option '-h'"),
    ("quellmark-agent", ["--once", "--set-key"], "quellmark-agent: one option at most"),
    ("quellmark-server", [], "quellmark-server: a command is needed"),
    ("quellmark-server", ["--bogus"], "quellmark-server: unknown command '--bogus'"),
    ("quellmark-server", ["serve", "--port", "1"], "quellmark-server: unknown option '--port'"),
    ("quellmark-server", ["add-user", "ada", "--tz"], "quellmark-server: --tz needs a value"),
    ("quellmark-server", ["add-user"], "quellmark-server: add-user takes 1 argument(s), not 0"),
]


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        # A home of its own, so that nothing a refused line might start could
        # touch the real one; no display, so the status item cannot come up.
        self.home = tempfile.TemporaryDirectory()
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env["HOME"] = self.home.name

    def tearDown(self):
        self.home.cleanup()

    def run_program(self, name, args):
        return subprocess.run([PROGRAMS[name], *args], capture_output=True, text=True, timeout=30,
                              env=self.env, stdin=subprocess.DEVNULL)

    def test_help_shows_the_usage_on_standard_output(self):
        for name in PROGRAMS:
            with self.subTest(name):
                shown = self.run_program(name, ["--help"])
                self.assertEqual((shown.returncode, shown.stderr), (0, ""))
                self.assertTrue(shown.stdout.startswith(f"Usage: {name} "), shown.stdout)
                self.assertIn("--version", shown.stdout)

    def test_version_is_the_projects(self):
        for name in PROGRAMS:
            with self.subTest(name):
                shown = self.run_program(name, ["--version"])
                self.assertEqual((shown.returncode, shown.stdout, shown.stderr), (0, f"{name} {VERSION}\n", ""))

    def test_refused_lines_get_one_error_line_and_the_usage(self):
        for name, args, error in REFUSED:
            with self.subTest(name=name, args=args):
                usage = self.run_program(name, ["--help"]).stdout
                refused = self.run_program(name, args)
                self.assertEqual(refused.returncode, 2)
                self.assertEqual(refused.stdout, "")
                self.assertEqual(refused.stderr, f"{error}\n{usage}")
        self.assertEqual(os.listdir(self.home.name), [], "a refused line leaves the home untouched")


if __name__ == "__main__":
    unittest.main()

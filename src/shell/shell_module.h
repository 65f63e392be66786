#pragma once

// The desktop shell, built as a module that the `quellmark` program loads at
// start, so that the program itself needs no desktop library to report one
// missing.

// The module's one entry point, looked up by name.
inline constexpr const char* SHELL_ENTRY = "quellmark_shell_main";

// Checks the desktop session, then runs the status-bar program until the
// user quits. Returns the exit status: 0 after "Quit", 0 at once when another
// instance runs in the session (saying so on standard error), 1 after
// printing one "Missing dependency: " line on standard error.
// `program_dir` is the directory of the running program, from which the
// module finds its icon.
extern "C" int quellmark_shell_main(const char* program_dir);
using ShellEntry = int (*)(const char* program_dir);

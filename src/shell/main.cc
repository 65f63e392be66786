// The status-bar program. The desktop libraries are not on its own link
// line: it loads the shell module at start, so that a machine without them
// gets a message saying what to install rather than the loader's error.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "shell/shell_module.h"

namespace {

const char* const DESKTOP_PACKAGES =
    "the desktop libraries GTK 3, libayatana-appindicator3 and libnotify (Debian packages "
    "libgtk-3-0 libayatana-appindicator3-1 libnotify4)";

const char* const USAGE =
    "Usage: quellmark [--help | --version]\n"
    "\n"
    "Shows today's and all-time spend on AI coding assistants in the status bar,\n"
    "and uploads the Claude Code and Cursor usage found under $HOME to your\n"
    "quellmark account every 30 seconds. Without a status bar, use quellmark-agent.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

// Answers --help and --version; refuses anything else with the usage.
// nullopt when there was no argument and the status item should start.
std::optional<int> answer_arguments(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quellmark %s\n", QUELLMARK_VERSION);
    return 0;
  }
  if (argc == 2) {
    std::fprintf(stderr, "quellmark: unknown option '%s'\n%s", argv[1], USAGE);
  } else {
    std::fprintf(stderr, "quellmark: one option at most\n%s", USAGE);
  }
  return 2;
}

std::filesystem::path program_dir() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = answer_arguments(argc, argv)) return *status;
  const std::filesystem::path dir = program_dir();
  const std::filesystem::path module_file = (dir / QUELLMARK_SHELL_FROM_PROGRAM).lexically_normal();
  void* module = dlopen(module_file.c_str(), RTLD_NOW | RTLD_LOCAL);
  const auto entry = module ? reinterpret_cast<ShellEntry>(dlsym(module, SHELL_ENTRY)) : nullptr;
  if (!entry) {
    const char* reason = dlerror();
    std::fprintf(stderr, "Missing dependency: %s: %s\n", DESKTOP_PACKAGES, reason ? reason : "");
    return 1;
  }
  return entry(dir.c_str());
}

// The status-bar program. The desktop libraries are not on its own link
// line: it loads the shell module at start, so that a machine without them
// gets a message saying what to install rather than the loader's error.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>

#include "shell/shell_module.h"

namespace {

const char* const DESKTOP_PACKAGES =
    "the desktop libraries GTK 3, libayatana-appindicator3 and libnotify (Debian packages "
    "libgtk-3-0 libayatana-appindicator3-1 libnotify4)";

std::filesystem::path shell_module() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (program.parent_path() / QUELLMARK_SHELL_FROM_PROGRAM).lexically_normal();
}

}  // namespace

int main() {
  void* module = dlopen(shell_module().c_str(), RTLD_NOW | RTLD_LOCAL);
  const auto entry = module ? reinterpret_cast<ShellEntry>(dlsym(module, SHELL_ENTRY)) : nullptr;
  if (!entry) {
    const char* reason = dlerror();
    std::fprintf(stderr, "Missing dependency: %s: %s\n", DESKTOP_PACKAGES, reason ? reason : "");
    return 1;
  }
  return entry();
}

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

std::filesystem::path program_dir() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

}  // namespace

int main() {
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

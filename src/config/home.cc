/*
 * Reads the environment for the directories every path is built on, with fixed fallbacks when a
 * variable gives nothing usable.
 */
#include "config/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  // Used only when neither HOME nor the account entry gives a directory.
  return "/";
}

std::filesystem::path codex_home_dir(const std::filesystem::path& home, const char* codex_home) {
  if (codex_home && *codex_home) return codex_home;
  return home / ".codex";
}

std::filesystem::path xdg_config_home() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return config ? config : "";
}

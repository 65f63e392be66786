#pragma once

#include <filesystem>

// The user's home directory: $HOME, or the account database's entry when
// HOME is unset or empty. Every path the program uses is formed from it.
std::filesystem::path home_dir();

// Codex CLI's folder: `codex_home` (the value of CODEX_HOME) when it is set
// and not empty, else "<home>/.codex".
std::filesystem::path codex_home_dir(const std::filesystem::path& home, const char* codex_home);

// $XDG_CONFIG_HOME as the environment gives it; empty when it is unset.
std::filesystem::path xdg_config_home();

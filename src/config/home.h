#pragma once

#include <filesystem>

// The user's home directory: $HOME, or the account database's entry when
// HOME is unset or empty. Every path the program uses is formed from it.
std::filesystem::path home_dir();

// $XDG_CONFIG_HOME as the environment gives it; empty when it is unset.
std::filesystem::path xdg_config_home();

#pragma once

#include <filesystem>

// The user's home directory: $HOME, or the account database's entry when
// HOME is unset or empty. Every path the program uses is formed from it.
std::filesystem::path home_dir();

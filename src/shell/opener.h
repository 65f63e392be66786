#pragma once

#include <optional>
#include <string>

// Starts the desktop's opener "xdg-open", found on PATH, with `address` as
// its only argument: no shell, no waiting, and no open descriptor of ours but
// the standard three handed down. Returns the child's process id, which the
// caller must reap, or nullopt when it could not be started. (The macOS
// program opens addresses through NSWorkspace instead.)
std::optional<int> start_opener(const std::string& address);

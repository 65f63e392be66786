/*
 * Spawns the opener with posix_spawnp, which searches PATH, passing our environment and, on glibc,
 * closing inherited descriptors from 3 up.
 */
#include <spawn.h>
#include <sys/types.h>

#include <type_traits>

#include "shell/opener.h"

extern char** environ;

namespace {

const char* const OPENER = "xdg-open";

// Lets the child's pid_t be returned as the header's int.
static_assert(std::is_same_v<pid_t, int>);

}  // namespace

std::optional<int> start_opener(const std::string& address) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
#ifdef __GLIBC__
  // The browser it may start should not hold our bus or display connection.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  std::string program = OPENER;
  std::string argument = address;
  // posix_spawnp takes non-const char*, so the strings are copied into local buffers that outlive
  // the call.
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  const int failed = posix_spawnp(&child, OPENER, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::nullopt;
  return child;
}

/*
 * Reads the first NUL-terminated argument of /proc/<pid>/cmdline.
 */
#include "shell/host_program.h"

#include <fstream>

std::string program_of_process(int pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first_argument;
  std::getline(cmdline, first_argument, '\0');
  // For "/usr/bin/foo", rfind gives 8 and "foo" remains; a name without a slash is returned whole.
  const size_t slash = first_argument.rfind('/');
  return slash == std::string::npos ? first_argument : first_argument.substr(slash + 1);
}

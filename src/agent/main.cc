/*
 * Hands run_agent the options after the program name, the standard streams, and the home, XDG and
 * CODEX_HOME folders taken from the environment.
 */
#include <cstdlib>
#include <iostream>

#include "agent/agent.h"
#include "config/home.h"

int main(int argc, char** argv) {
  const std::filesystem::path home = home_dir();
  return run_agent(argc - 1, argv + 1, home, std::cin, std::cout, std::cerr, xdg_config_home(),
                   codex_home_dir(home, std::getenv("CODEX_HOME")));
}

#include <iostream>

#include "agent/agent.h"
#include "config/home.h"

int main(int argc, char** argv) {
  return run_agent(argc - 1, argv + 1, home_dir(), std::cin, std::cout, std::cerr,
                   xdg_config_home());
}

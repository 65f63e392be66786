/*
 * Runs the server CLI on the arguments after the program name.
 */
#include <iostream>

#include "config/home.h"
#include "server/server_cli.h"

int main(int argc, char** argv) {
  return run_server_cli(argc - 1, argv + 1, home_dir(), std::cout, std::cerr);
}

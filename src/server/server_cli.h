#pragma once

#include <filesystem>
#include <iosfwd>

// quellmark-server's command line:
//   serve [--listen ADDR:PORT] [--data DIR] [--tls-cert FILE --tls-key FILE]
//   add-user NAME [--tz ZONE] [--data DIR]
//   connect-local [--data DIR] [--url URL]
//   --help | --version
// The data directory defaults to "<home>/.quellmark-server". Runs the command
// given in `argv` (without the program name) and returns the exit status;
// serve returns when SIGINT or SIGTERM arrives. A line it cannot take gets one
// line saying why and the usage on `err`, and status 2.
int run_server_cli(int argc, const char* const* argv, const std::filesystem::path& home,
                   std::ostream& out, std::ostream& err);

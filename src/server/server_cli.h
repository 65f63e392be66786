#pragma once

#include <filesystem>
#include <iosfwd>

// quellmark-server's command line:
//   serve [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]
//   add-user NAME [--tz ZONE]
//   connect-local [--url URL]
// each with --data DIR (SQLite, by default "<home>/.quellmark-server") or
// --database postgresql://... (PostgreSQL); and --help | --version. Runs the command
// given in `argv` (without the program name) and returns the exit status;
// serve returns when SIGINT or SIGTERM arrives. A line it cannot take gets one
// line saying why and the usage on `err`, and status 2.
int run_server_cli(int argc, const char* const* argv, const std::filesystem::path& home,
                   std::ostream& out, std::ostream& err);

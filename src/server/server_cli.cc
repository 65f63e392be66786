/*
 * Runs the quellmark-server command line: run_server_cli looks the first word up in a table of
 * commands, parses the remaining words against that command's allowed options and exact positional
 * count, and calls the command's function with the parsed Arguments. Each command reaches its
 * store through open_store, which opens PostgreSQL when --database is given and otherwise the
 * SQLite file in the data directory, creating that directory if needed. Only a key's hash is
 * handed to the store; the plain key goes to `out` alone while the explanation goes to `err`.
 * Status 2 is returned only before any store is opened, 1 for a failure after that, 0 for success.
 */
#include "server/server_cli.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "collect/clock.h"
#include "config/config.h"
#include "server/api_key.h"
#include "server/calendar.h"
#include "server/http_server.h"
#include "server/postgres_store.h"
#include "server/sqlite_store.h"
#include "server/store_copy.h"

namespace fs = std::filesystem;

namespace {

// Printed for --help and after every refused command line, always on the stream that also gets the
// reason.
const char* const USAGE =
    "Usage: quellmark-server COMMAND [OPTIONS]\n"
    "       quellmark-server --help | --version\n"
    "\n"
    "  serve [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "      answer the app and the dashboard (default 127.0.0.1:8787, plain HTTP)\n"
    "  add-user NAME [--tz ZONE] [--team TEAM [--role member|admin]]\n"
    "      create an account and print its API key, once; a team admin's key\n"
    "      also opens the team's view on the dashboard\n"
    "  add-team NAME\n"
    "      create a team\n"
    "  rotate-key NAME\n"
    "      give the account a new API key and print it, once; the old key stops working\n"
    "  revoke-key NAME\n"
    "      make the account's key stop working (rotate-key gives it a new one)\n"
    "  migrate --data DIR --database postgresql://...\n"
    "      copy the SQLite store in DIR into the PostgreSQL database; running it\n"
    "      again copies only what is new\n"
    "  connect-local [--url URL]\n"
    "      create the local account on first use and, when ~/.quellmark/config.json\n"
    "      holds no API key yet, point it at URL with that account's key\n"
    "\n"
    "Every command takes --data DIR (the SQLite store's directory, by default\n"
    "~/.quellmark-server) or --database postgresql://USER@HOST/DB (a PostgreSQL\n"
    "database, which several servers may share).\n";

const char* const DEFAULT_LISTEN = "127.0.0.1:8787";
const char* const STORE_FILE = "quellmark.sqlite3";
const char* const LOCAL_KEY_FILE = "local-account.key";
// Name of the account that connect-local creates the first time no key file is found.
const char* const LOCAL_ACCOUNT = "local";

// A command's words: the positional ones in order and the "--name value"
// options. `error` says what is wrong when an option lacks its value or is not
// one of `known`.
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::string error;

  std::string option(const std::string& name, const std::string& fallback = "") const {
    const auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
};

// A word starting with "--" always takes the next word as its value, even one that itself starts
// with "--"; a repeated option keeps its last value, and parsing stops at the first error.
// Example: {"ada", "--tz", "UTC"} gives positional {"ada"} and options {"--tz": "UTC"}, while
// {"ada", "--tz"} gives the error "--tz needs a value". A single-dash word such as "-x" counts as
// positional.
Arguments parse_arguments(int argc, const char* const* argv, const std::vector<std::string>& known) {
  Arguments args;
  for (int i = 0; i < argc && args.error.empty(); ++i) {
    const std::string word = argv[i];
    if (!word.starts_with("--")) {
      args.positional.push_back(word);
    } else if (std::find(known.begin(), known.end(), word) == known.end()) {
      args.error = "unknown option '" + word + "'";
    } else if (i + 1 >= argc) {
      args.error = word + " needs a value";
    } else {
      args.options[word] = argv[++i];
    }
  }
  return args;
}

// The data directory, created private to the user when missing.
std::optional<fs::path> data_dir(const Arguments& args, const fs::path& home, std::ostream& err) {
  const fs::path dir = args.option("--data", (home / ".quellmark-server").string());
  std::error_code ec;
  // create_directories returns true only when it created something, so an existing directory keeps
  // its mode; a new final directory becomes 0700, and parents it created keep the default.
  if (fs::create_directories(dir, ec)) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  // Errors above are only collected in `ec`; this one test covers both a failed creation and a
  // path that exists as a file.
  if (!fs::is_directory(dir)) {
    err << "Cannot create the data directory " << dir.string() << "\n";
    return std::nullopt;
  }
  return dir;
}

// The PostgreSQL database that --database names, or else the SQLite file in
// the data directory.
std::unique_ptr<Store> open_store(const Arguments& args, const fs::path& home, std::ostream& err) {
  const std::string database = args.option("--database");
  // --database wins, and then no data directory is created; migrate removes --database from its
  // copy to force the SQLite branch.
  if (!database.empty()) return open_postgres_store(database, err);
  const auto dir = data_dir(args, home, err);
  if (!dir) return nullptr;
  auto store = open_sqlite_store(*dir / STORE_FILE);
  if (!store) err << "Cannot open the store " << (*dir / STORE_FILE).string() << "\n";
  return store;
}

// Creates an account with a new key; the key, or nullopt after telling why.
std::optional<std::string> create_account(Store& store, NewAccount account, std::ostream& err) {
  const auto key = new_api_key();
  if (!key) {
    err << "No random bytes for a key\n";
    return std::nullopt;
  }
  account.key_hash = key_hash(*key);
  // A refusal from add_account is reported as a taken name, and the new key is dropped.
  if (!store.add_account(account)) {
    err << "Cannot create the account \"" << account.name << "\": the name is taken\n";
    return std::nullopt;
  }
  return key;
}

// Splits "ADDR:PORT"; the address may be a bracketed IPv6 one.
std::optional<std::pair<std::string, int>> split_listen(const std::string& listen) {
  // The last colon splits off the port, so "[::1]:8787" gives host "::1" and port 8787. "8787" has
  // no colon and ":8787" an empty host, and both are refused.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = listen.substr(0, colon);
  // Brackets are stripped only around something, so "[]" stays as written.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  const std::string digits = listen.substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars must use every character and land in 1..65535, so "80x" and "99999" are both
  // refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return std::pair(host, port);
}

// Runs `server` until SIGINT or SIGTERM.
bool run_until_signalled(HttpServer& server) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the pool starts, so only the waiting thread receives them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread waiter([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
  });
  const bool ok = server.run();
  // When run fails without a signal, the waiter is still in sigwait; this SIGTERM, blocked and so
  // left pending, wakes it so the join below can return.
  if (!ok) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return ok;
}

// The listen address and the TLS pair are checked before open_store, so a refused line never
// creates a store.
int serve(const Arguments& args, const fs::path& home, std::ostream& out, std::ostream& err) {
  const auto listen = split_listen(args.option("--listen", DEFAULT_LISTEN));
  if (!listen) {
    err << "--listen takes ADDR:PORT\n";
    return 2;
  }
  const std::string cert = args.option("--tls-cert"), key = args.option("--tls-key");
  if (cert.empty() != key.empty()) {
    err << "--tls-cert and --tls-key go together\n";
    return 2;
  }
  const auto store = open_store(args, home, err);
  if (!store) return 1;
  SystemClock clock;
  const auto tls = cert.empty() ? std::nullopt : std::optional(TlsFiles{cert, key});
  HttpServer server(*store, clock, tls);
  if (!server.valid()) {
    err << "Cannot load the TLS certificate or key\n";
    return 1;
  }
  if (!server.bind(listen->first, listen->second)) {
    err << "Cannot listen on " << args.option("--listen", DEFAULT_LISTEN) << "\n";
    return 1;
  }
  out << "quellmark-server listening on " << (tls ? "https://" : "http://")
      << args.option("--listen", DEFAULT_LISTEN) << std::endl;
  return run_until_signalled(server) ? 0 : 1;
}

int add_user(const Arguments& args, const fs::path& home, std::ostream& out, std::ostream& err) {
  // run_server_cli has already required exactly one positional word, so index 0 exists, but an
  // empty word passes that count and is caught here.
  if (args.positional[0].empty()) {
    err << "The account needs a name\n";
    return 2;
  }
  const std::string zone = args.option("--tz", local_time_zone());
  if (!known_time_zone(zone)) {
    err << "Unknown time zone \"" << zone << "\"\n";
    return 2;
  }
  // The role is checked even without --team, although it is used only when a team is named.
  const std::string role = args.option("--role", "member");
  if (role != "member" && role != "admin") {
    err << "--role is member or admin\n";
    return 2;
  }
  const auto store = open_store(args, home, err);
  if (!store) return 1;
  NewAccount account{.name = args.positional[0], .time_zone = zone};
  if (const std::string team_name = args.option("--team"); !team_name.empty()) {
    const auto team = store->team_by_name(team_name);
    if (!team) {
      err << "No team \"" << team_name << "\" (add-team makes one)\n";
      return 1;
    }
    account.team_id = team->id;
    account.role = role == "admin" ? TeamRole::admin : TeamRole::member;
  }
  const auto key = create_account(*store, account, err);
  if (!key) return 1;
  // The explanation goes to `err` and the key alone to `out`, so capturing standard output yields
  // just the key line.
  err << "Created the account \"" << args.positional[0] << "\" (time zone " << zone
      << "). Its API key follows; it is shown only this once:\n";
  out << *key << std::endl;
  return 0;
}

int add_team(const Arguments& args, const fs::path& home, std::ostream& out, std::ostream& err) {
  const auto store = open_store(args, home, err);
  if (!store) return 1;
  // The store is opened first; an empty name and a taken name share one message and status 1.
  if (args.positional[0].empty() || !store->add_team(args.positional[0])) {
    err << "Cannot create the team \"" << args.positional[0] << "\": the name is empty or taken\n";
    return 1;
  }
  out << "Created the team \"" << args.positional[0] << "\".\n";
  return 0;
}

// Gives the named account a new key (printed) or, revoking, none.
int replace_key(const Arguments& args, const fs::path& home, std::ostream& out,
                std::ostream& err, bool revoke) {
  const auto store = open_store(args, home, err);
  if (!store) return 1;
  const auto account = store->account_by_name(args.positional[0]);
  if (!account) {
    err << "No account \"" << args.positional[0] << "\"\n";
    return 1;
  }
  // Revoking passes nullopt to set_key_hash, leaving the account with no key hash at all.
  const auto key = revoke ? std::nullopt : new_api_key();
  if (!revoke && !key) {
    err << "No random bytes for a key\n";
    return 1;
  }
  if (!store->set_key_hash(account->id, key ? std::optional(key_hash(*key)) : std::nullopt)) {
    err << "Cannot change the key of \"" << account->name << "\"\n";
    return 1;
  }
  // Revoking prints no key, so its message goes to `out`; rotating keeps `out` for the key alone.
  if (revoke) {
    out << "The key of \"" << account->name << "\" no longer works.\n";
  } else {
    err << "The old key of \"" << account->name
        << "\" no longer works. The new one follows; it is shown only this once:\n";
    out << *key << std::endl;
  }
  return 0;
}

int rotate_key(const Arguments& args, const fs::path& home, std::ostream& out, std::ostream& err) {
  return replace_key(args, home, out, err, false);
}

int revoke_key(const Arguments& args, const fs::path& home, std::ostream& out, std::ostream& err) {
  return replace_key(args, home, out, err, true);
}

int migrate(const Arguments& args, const fs::path& home, std::ostream& out, std::ostream& err) {
  const std::string database = args.option("--database");
  if (database.empty()) {
    err << "migrate needs --database postgresql://... to copy into\n";
    return 2;
  }
  // The copy drops --database so that open_store reads the SQLite store in the data directory,
  // while --database names where the copy goes.
  Arguments sqlite_args = args;
  sqlite_args.options.erase("--database");
  const auto from = open_store(sqlite_args, home, err);
  if (!from) return 1;
  const auto to = open_postgres_store(database, err);
  if (!to) return 1;
  return copy_store(*from, *to, out, err) ? 0 : 1;
}

// The local account's key, kept in the data directory (mode 0600) so that
// later runs reuse it; created with the account on first use.
std::optional<std::string> local_key(const Arguments& args, const fs::path& home,
                                     const fs::path& dir, std::ostream& err) {
  const fs::path file = dir / LOCAL_KEY_FILE;
  // A non-empty first line of an existing key file is reused without opening the store; only that
  // line is read.
  if (std::ifstream in(file); in) {
    std::string key;
    std::getline(in, key);
    if (!key.empty()) return key;
  }
  const auto store = open_store(args, home, err);
  if (!store) return std::nullopt;
  // When the file is missing but the store already holds an account named "local", add_account
  // refuses and this returns nullopt.
  const auto key = create_account(*store, {.name = LOCAL_ACCOUNT, .time_zone = local_time_zone()}, err);
  if (!key) return std::nullopt;
  // Mode 0600 is applied at creation, and the umask can only remove bits; an existing file keeps
  // its mode and is truncated.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::string line = *key + "\n";
  // A short write counts as failure; the account created above remains in the store either way.
  const bool written = fd >= 0 && ::write(fd, line.data(), line.size()) ==
                                      static_cast<ssize_t>(line.size());
  if (fd >= 0) ::close(fd);
  if (!written) {
    err << "Cannot write " << file.string() << "\n";
    return std::nullopt;
  }
  return key;
}

int connect_local(const Arguments& args, const fs::path& home, std::ostream& out,
                  std::ostream& err) {
  const std::string url = args.option("--url", std::string("http://") + DEFAULT_LISTEN);
  // The data directory is made even with --database, because the key file always lives there.
  const auto dir = data_dir(args, home, err);
  if (!dir) return 1;
  // The key, and on first use the account, is obtained before the configuration is read, so it
  // exists even when the configuration keeps its own key.
  const auto key = local_key(args, home, *dir, err);
  if (!key) return 1;
  Config cfg = load_config(home);
  const auto held = cfg.find("api_key");
  // An api_key that is missing, not a string or empty counts as none.
  if (held != cfg.end() && held->is_string() && !held->get<std::string>().empty()) {
    out << "The configuration already holds an API key; it stays as it is.\n";
    return 0;
  }
  // Only these two fields change; every other field loaded from the configuration is saved back as
  // it was.
  cfg["backend"] = url;
  cfg["api_key"] = *key;
  if (!save_config(cfg, home)) {
    err << "Cannot write " << config_path(home).string() << "\n";
    return 1;
  }
  out << "The configuration now points at " << url << " with the local account's key.\n";
  return 0;
}

}  // namespace

int run_server_cli(int argc, const char* const* argv, const fs::path& home, std::ostream& out,
                   std::ostream& err) {
  // argv holds no program name, so its first word is the command.
  const std::string command = argc > 0 ? argv[0] : "";
  // A command's allowed options, the exact number of positional words it needs, and the function
  // that runs it.
  struct Command {
    std::vector<std::string> options;
    size_t positional;
    int (*run)(const Arguments&, const fs::path&, std::ostream&, std::ostream&);
  };
  const std::map<std::string, Command> commands = {
      {"serve", {{"--listen", "--data", "--database", "--tls-cert", "--tls-key"}, 0, serve}},
      {"add-user", {{"--tz", "--team", "--role", "--data", "--database"}, 1, add_user}},
      {"add-team", {{"--data", "--database"}, 1, add_team}},
      {"rotate-key", {{"--data", "--database"}, 1, rotate_key}},
      {"revoke-key", {{"--data", "--database"}, 1, revoke_key}},
      {"migrate", {{"--data", "--database"}, 0, migrate}},
      {"connect-local", {{"--data", "--database", "--url"}, 0, connect_local}}};
  // Help and version are answered before the table lookup; "help" works without dashes too.
  if (command == "--help" || command == "help") {
    out << USAGE;
    return 0;
  }
  if (command == "--version") {
    out << "quellmark-server " << QUELLMARK_VERSION << "\n";
    return 0;
  }
  const auto known = commands.find(command);
  Arguments args;
  if (known == commands.end()) {
    args.error = command.empty() ? "a command is needed" : "unknown command '" + command + "'";
  } else {
    // argv + 1 skips the command word itself.
    args = parse_arguments(argc - 1, argv + 1, known->second.options);
    // The count is checked only after parsing succeeded, and must match exactly: "revoke-key a b"
    // gives "revoke-key takes 1 argument(s), not 2".
    if (args.error.empty() && args.positional.size() != known->second.positional) {
      args.error = command + " takes " + std::to_string(known->second.positional) +
                   " argument(s), not " + std::to_string(args.positional.size());
    }
  }
  if (!args.error.empty()) {
    err << "quellmark-server: " << args.error << "\n" << USAGE;
    return 2;
  }
  // `known` is valid here, since a failed lookup always leaves an error.
  return known->second.run(args, home, out, err);
}

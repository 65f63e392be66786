/*
 * Gives each store test a place to keep its data. SQLite gets a file in the test's temporary
 * directory. PostgreSQL gets a schema, named from the process id and a counter, in one cluster
 * shared by the whole process. Cluster::get sets the cluster up on the first PostgreSQL location:
 * it reads the socket directory from the run's state file, or starts a cluster of its own through
 * the script and stops it when the process exits. The PostgreSQL address sets the schema as the
 * search path, so stores opened from one location share their data and never see another
 * location's.
 */
#include "server/test_store.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server/postgres_store.h"
#include "server/sqlite_store.h"

namespace fs = std::filesystem;

namespace {

const std::string CLUSTER_SCRIPT = QUELLMARK_SOURCE_DIR "/scripts/pg-test-cluster.sh";

// The cluster's socket directory, starting a cluster of this process's own
// when the test run provides none.
class Cluster {
 public:
  // A function-local static, so the cluster is found or started only when the first PostgreSQL
  // location asks for it. If the constructor throws, the next call tries again.
  static const Cluster& get() {
    static const Cluster cluster;
    return cluster;
  }

  std::string admin_address() const {
    return "postgresql:///postgres?host=" + _socket_dir + "&user=postgres";
  }

 private:
  // The state file's presence means the test run already started a cluster. Its first line is the
  // socket directory.
  Cluster() {
    if (fs::exists(QUELLMARK_TEST_PG_STATE)) {
      _socket_dir = first_line(QUELLMARK_TEST_PG_STATE);
      return;
    }
    _own_state = std::make_unique<TempDir>();
    const std::string state = (_own_state->path() / "cluster").string();
    // Failing to start throws, so every PostgreSQL test fails with this message instead of hanging
    // on a missing socket.
    if (std::system(("bash '" + CLUSTER_SCRIPT + "' start '" + state + "'").c_str()) != 0) {
      throw std::runtime_error("cannot start a PostgreSQL cluster with " + CLUSTER_SCRIPT);
    }
    _socket_dir = first_line(state);
  }
  // Stops only a cluster this process started, never the test run's shared one. The script's exit
  // status is ignored at shutdown.
  ~Cluster() {
    if (!_own_state) return;
    const std::string state = (_own_state->path() / "cluster").string();
    std::system(("bash '" + CLUSTER_SCRIPT + "' stop '" + state + "'").c_str());
  }

  static std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
  }

  std::unique_ptr<TempDir> _own_state;
  std::string _socket_dir;
};

// Opens a connection for this one statement and closes it afterwards. True only when the statement
// ran, whether or not it returned rows.
bool run_on(const std::string& address, const std::string& sql) {
  PGconn* db = PQconnectdb(address.c_str());
  PGresult* result = PQexec(db, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  PQclear(result);
  PQfinish(db);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

StoreLocation::StoreLocation(StoreKind kind, const TempDir& dir) : _kind(kind) {
  if (kind == StoreKind::sqlite) {
    _address = (dir.path() / "quellmark.sqlite3").string();
    return;
  }
  // The counter is shared by every location in the process. With the pid it keeps names apart
  // within one binary and across binaries that use the same cluster at once, e.g. pid 4242 gives
  // test_4242_0, then test_4242_1.
  static std::atomic<int> made{0};
  const std::string schema =
      "test_" + std::to_string(::getpid()) + "_" + std::to_string(made++);
  const Cluster& cluster = Cluster::get();
  if (!run_on(cluster.admin_address(), "CREATE SCHEMA " + schema)) {
    throw std::runtime_error("cannot create the schema " + schema);
  }
  // "%3D" is the URL-encoded "=", so the server receives the option -csearch_path=test_….
  _address = cluster.admin_address() + "&options=-csearch_path%3D" + schema;
}

std::vector<std::string> StoreLocation::options() const {
  if (_kind == StoreKind::postgres) return {"--database", _address};
  // SQLite's option names the directory that holds the file, not the file itself.
  return {"--data", fs::path(_address).parent_path().string()};
}

std::unique_ptr<Store> StoreLocation::open_store() const {
  if (_kind == StoreKind::sqlite) return open_sqlite_store(_address);
  // Error text is discarded; a failed open shows up only as a null store.
  std::ostringstream err;
  return open_postgres_store(_address, err);
}

// Both the open and the statement must succeed. The handle is closed either way.
bool StoreLocation::run_sql(const std::string& sql) const {
  if (_kind == StoreKind::postgres) return run_on(_address, sql);
  sqlite3* db = nullptr;
  const bool ok = sqlite3_open(_address.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

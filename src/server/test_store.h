#pragma once

// The two stores, for tests that run against both: SQLite in a temporary
// directory, and PostgreSQL in a fresh schema of a throw-away cluster.
//
// The cluster is the one scripts/pg-test-cluster.sh started for the test run
// (ctest starts it before the first test that needs it, with its state in the
// build tree); a test binary run by hand starts its own and stops it when it
// exits.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "server/store.h"
#include "testing/temp_dir.h"

enum class StoreKind { sqlite, postgres };

inline std::ostream& operator<<(std::ostream& out, StoreKind kind) {
  return out << (kind == StoreKind::sqlite ? "sqlite" : "postgres");
}

// Where one test's store lives: a SQLite file in `dir`, or a new, empty
// PostgreSQL schema. Every open_store() of one location opens the same data.
class StoreLocation {
 public:
  StoreLocation(StoreKind kind, const TempDir& dir);

  StoreKind kind() const { return _kind; }
  // The SQLite file, or the postgresql:// address (with the schema as its
  // search path).
  const std::string& address() const { return _address; }
  // The command-line options that name this store.
  std::vector<std::string> options() const;
  std::unique_ptr<Store> open_store() const;
  // Runs `sql` on the store's database outside any store; false on failure.
  bool run_sql(const std::string& sql) const;

 private:
  StoreKind _kind;
  std::string _address;
};

#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "server/store.h"

// The store for teams: a PostgreSQL database named by a libpq connection URI
// ("postgresql://user@host/db"), shared by any number of server processes.
// The schema is created, or upgraded from an older version, on opening.
// Connections are opened as requests need them, at most MAX_PG_CONNECTIONS
// per store; a request waits for a free one beyond that.
//
// nullptr, after writing why to `err` (never the address's password), when
// the database cannot be reached or its schema is newer than this server's.
std::unique_ptr<Store> open_postgres_store(const std::string& uri, std::ostream& err);

inline constexpr size_t MAX_PG_CONNECTIONS = 16;

// True for the addresses open_postgres_store takes.
bool is_postgres_uri(const std::string& text);

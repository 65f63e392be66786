#pragma once

#include <filesystem>
#include <memory>

#include "server/store.h"

// The embedded store: one SQLite file in WAL mode, created when missing, with
// one writer connection (writes are serialised) and a pool of reading
// connections. nullptr when the file cannot be opened or its schema created.
std::unique_ptr<Store> open_sqlite_store(const std::filesystem::path& file);

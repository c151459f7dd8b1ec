#pragma once

#include "fixity/FixityStore.h"

#include <memory>
#include <string>
#include <string_view>

// A record's location names its kind: a postgresql:// or postgres:// URI is a
// PostgreSQL server, anything else an SQLite file.
bool IsServerRecord(std::string_view location);

// Opens the record at `location`, as SqliteFixityStore and
// PostgresFixityStore do. Throws FixityStoreError.
std::unique_ptr<FixityStore> OpenFixityStore(const std::string& location, const FixityStore::Options& options);

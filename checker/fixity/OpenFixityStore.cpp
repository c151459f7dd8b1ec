#include "fixity/OpenFixityStore.h"

#include "fixity/PostgresFixityStore.h"
#include "fixity/SqliteFixityStore.h"

bool IsServerRecord(std::string_view location)
{
    // The prefix match is exact and case-sensitive.
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

std::unique_ptr<FixityStore> OpenFixityStore(const std::string& location, const FixityStore::Options& options)
{
    if (IsServerRecord(location))
        return std::make_unique<PostgresFixityStore>(location, options);
    return std::make_unique<SqliteFixityStore>(location, options);
}

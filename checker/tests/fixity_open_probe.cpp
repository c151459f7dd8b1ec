// Opens a fixity database from a process of its own and tells how it went:
//   fixity_open_probe DB TIMEOUT_MS    as a second run would: exits 0 when it opened
//                                      (and closed it again), 10 + the error's kind
//                                      when refused, with the error's text on stderr
//   fixity_open_probe DB count         as a reader beside a run: prints the number of
//                                      checks recorded
#include "fixity/SqliteFixityStore.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    if (std::strcmp(argv[2], "count") == 0) {
        sqlite3* db = nullptr;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK
            || sqlite3_prepare_v2(db, "SELECT count(*) FROM checks", -1, &statement, nullptr) != SQLITE_OK
            || sqlite3_step(statement) != SQLITE_ROW) {
            std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
            return 1;
        }
        std::printf("%lld\n", static_cast<long long>(sqlite3_column_int64(statement, 0)));
        sqlite3_finalize(statement);
        return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
    }
    FixityStore::Options options;
    options.busyTimeout = std::chrono::milliseconds(std::atoll(argv[2]));
    try {
        SqliteFixityStore store(argv[1], options);
        store.Close();
    } catch (const FixityStoreError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 10 + static_cast<int>(error.kind());
    }
    return 0;
}

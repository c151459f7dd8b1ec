// Reads mutated copies of a record as --report does, to show that no record,
// however made, crashes the report, hangs it or makes it read past a buffer:
// each is read whole or refused with a ReportError. Built with the benches;
// run it under AddressSanitizer and UndefinedBehaviorSanitizer for a while.
//
// Usage: report_fuzz SEED.db ITERATIONS [RANDOM-SEED]
// SEED.db: an SQLite record made by runs (vellark-cli --db SEED.db ...).

#include "fixity/ArchiveReport.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Shared by every helper below and seeded once in main, from the third argument or 1 when none is
// given.
std::mt19937_64 g_random;

size_t Below(size_t count)
{
    // An empty range gives 0 instead of dividing by zero.
    return count == 0 ? 0 : static_cast<size_t>(g_random() % count);
}

// A value of any storage class, and of the shapes that have caught readers out.
std::string AnyValue()
{
    // Each case returns SQL expression text that is pasted into an UPDATE, so strings carry their
    // own quotes. Case 10 may give '3/1', for example, and case 11 falls to default.
    switch (Below(12)) {
    case 0:
        return "NULL";
    case 1:
        return "''";
    case 2:
        return "X''";
    case 3:
        return std::to_string(static_cast<int64_t>(g_random()));
    case 4:
        return std::to_string(static_cast<int64_t>(Below(600)) - 300);
    case 5:
        return "1.5e300";
    case 6:
        return "'zz'";
    case 7:
        return "randomblob(" + std::to_string(Below(70)) + ")";
    case 8:
        // The size runs from 1048576 to 2097151 bytes.
        return "zeroblob(" + std::to_string((1 << 20) + Below(1 << 20)) + ")"; // a path over 1 MiB
    case 9:
        return "'ok'";
    case 10:
        return "'" + std::to_string(Below(5)) + "/" + std::to_string(Below(5)) + "'";
    default:
        return "CAST('/srv/' || hex(randomblob(4)) AS BLOB)";
    }
}

std::vector<std::string> Rows(sqlite3* db, const std::string& sql)
{
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return rows;
}

// One change of the many a copy of a record from elsewhere may hold.
std::string Mutation(sqlite3* db)
{
    const std::vector<std::string> tables
        = Rows(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    if (tables.empty())
        return "SELECT 1";
    const std::string table = tables[Below(tables.size())];
    const std::vector<std::string> columns = Rows(db, "SELECT name FROM pragma_table_info('" + table + "')");
    // Falls back to rowid when no column names come back.
    const std::string column = columns.empty() ? "rowid" : columns[Below(columns.size())];
    // Picks one row with SQLite's own random(). On an empty table the subquery yields NULL, so the
    // statement matches no row.
    const std::string someRow = "rowid = (SELECT rowid FROM " + table + " ORDER BY random() LIMIT 1)";
    // Cases 0 to 5 each come up 1 time in 10. The default UPDATE takes the remaining 4 in 10.
    switch (Below(10)) {
    case 0:
        return "DELETE FROM " + table + " WHERE " + someRow;
    case 1:
        return "INSERT INTO " + table + " SELECT * FROM " + table + " WHERE " + someRow;
    case 2:
        // The rows survive under old_ plus the name, while a view with the same columns takes the
        // table's place.
        return "ALTER TABLE " + table + " RENAME TO old_" + table + "; CREATE VIEW " + table + " AS SELECT * FROM old_"
            + table;
    case 3:
        // The table is replaced by a view whose recursive query has no end, so a reader that does
        // not bound its reads would not return.
        return "DROP TABLE " + table + "; CREATE VIEW " + table
            + " AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n";
    case 4:
        return "ALTER TABLE " + table + " ADD COLUMN extra " + (Below(2) ? "TEXT" : "BLOB");
    case 5:
        return "PRAGMA user_version = " + std::to_string(Below(8));
    default:
        return "UPDATE " + table + " SET " + column + " = " + AnyValue() + " WHERE " + someRow;
    }
}

void FlipBytes(const std::string& path)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = static_cast<size_t>(std::filesystem::file_size(path));
    // Overwrites 1 to 4 bytes at random offsets with random values. The size test skips an empty
    // file.
    for (size_t flips = 1 + Below(4); flips-- > 0 && size > 0;) {
        file.seekp(static_cast<std::streamoff>(Below(size)));
        file.put(static_cast<char>(g_random()));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: report_fuzz SEED.db ITERATIONS [RANDOM-SEED]\n";
        return 2;
    }
    const std::string seed = argv[1];
    const long iterations = std::stol(argv[2]);
    g_random.seed(argc > 3 ? std::stoull(argv[3]) : 1);
    const std::filesystem::path work
        = std::filesystem::temp_directory_path() / ("report_fuzz." + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    const std::string copy = work / "record.db";
    std::map<std::string, long> outcomes;
    for (long i = 0; i < iterations; ++i) {
        std::filesystem::copy_file(seed, copy, std::filesystem::copy_options::overwrite_existing);
        // Leftover write-ahead and shared-memory files would otherwise be read together with the
        // fresh copy.
        std::filesystem::remove(copy + "-wal");
        std::filesystem::remove(copy + "-shm");
        sqlite3* db = nullptr;
        sqlite3_open(copy.c_str(), &db);
        // DELETE journaling puts every change into the single file before any bytes are flipped.
        // Ignoring check constraints lets updates store values the schema would refuse. Errors are
        // ignored, and a failed mutation leaves the copy as it was.
        sqlite3_exec(db, "PRAGMA journal_mode = DELETE; PRAGMA ignore_check_constraints = ON", nullptr, nullptr,
                     nullptr);
        // One to three mutations are applied. Each one reads the current schema, so later ones see
        // the tables and views that earlier ones left.
        for (size_t changes = 1 + Below(3); changes-- > 0;)
            sqlite3_exec(db, Mutation(db).c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // About 1 read in 8 also gets raw byte damage on top of the SQL changes.
        if (Below(8) == 0)
            FlipBytes(copy);
        try {
            // Half the reads pass 30 as the optional argument, and half pass none.
            const ArchiveReport report({copy}, Below(2) ? std::optional<int64_t>(30) : std::nullopt, 1800000000);
            // Touch every byte the report hands out.
            size_t bytes = 0;
            for (const ReportCopy& found : report.Copies()) {
                // Summing every character forces a read of each byte, so a bad buffer shows up
                // under the sanitizers.
                for (const char c : found.path)
                    bytes += static_cast<unsigned char>(c);
                if (const ReportCopy* good = report.GoodCopyFor(found))
                    bytes += good->path.size();
            }
            for (const ReportMachine& machine : report.Machines())
                bytes += machine.name.size() + machine.record.size();
            ++outcomes[bytes > 0 ? "read" : "read, empty"];
        } catch (const ReportError& error) {
            std::string what = error.what();
            // Refusals are grouped by the message up to its first colon or quote, so errors that
            // differ only in their detail count together.
            ++outcomes["refused: " + what.substr(0, what.find_first_of(":'"))];
        }
    }
    std::filesystem::remove_all(work);
    // std::map prints the outcomes sorted by name, each as count, tab, outcome.
    for (const auto& [outcome, count] : outcomes)
        std::cout << count << "\t" << outcome << "\n";
    return 0;
}

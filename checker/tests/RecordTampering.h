#pragma once

// Changes made behind the program's back: to a recorded file's bytes, and to
// the record itself, an SQLite file or a database on a PostgreSQL server.

#include "fixtures/FlacFixtures.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

inline timespec ModificationTime(const std::string& path)
{
    struct stat info { };
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mtim;
}

// New bytes of the same length with the old modification time: what bit rot or
// a bad copy leaves behind, unseen by the file system.
inline void RewriteBehindItsBack(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const timespec before = ModificationTime(path);
    ASSERT_EQ(std::filesystem::file_size(path), bytes.size());
    fixtures::WriteFile(path, bytes);
    const timespec times[2] = {before, before};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

inline bool IsServerLocation(const std::string& db)
{
    return db.starts_with("postgresql://");
}

// The first value of `sql` on a record on the server, as text; fails the test
// when the statement fails.
inline std::string ServerQuery(const std::string& location, const std::string& sql)
{
    PGconn* connection = PQconnectdb(location.c_str());
    std::string value;
    if (PQstatus(connection) != CONNECTION_OK) {
        ADD_FAILURE() << PQerrorMessage(connection);
    } else {
        PGresult* result = PQexec(connection, sql.c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
            ADD_FAILURE() << sql << ": " << PQerrorMessage(connection);
        else if (PQntuples(result) > 0 && PQnfields(result) > 0)
            value = PQgetvalue(result, 0, 0);
        PQclear(result);
    }
    PQfinish(connection);
    return value;
}

// A path as a literal of the record's dialect, for the SQL of a test.
inline std::string BytesLiteral(const std::string& db, const std::string& path)
{
    return IsServerLocation(db) ? "convert_to('" + path + "', 'UTF8')" : "CAST('" + path + "' AS BLOB)";
}

// The record a test of the console runs on: an SQLite file in its folder, or,
// where VELLARK_TEST_RECORD=postgres (inside pg_virtualenv), a database of its
// own on the throwaway server, so that every case runs on both stores.
class TestRecord {
public:
    explicit TestRecord(const std::string& folder)
    {
        const char* store = std::getenv("VELLARK_TEST_RECORD");
        if (!store || std::string(store) != "postgres") {
            m_location = folder + "/record.db";
            return;
        }
        static int count = 0;
        m_database = "vellark_cli_" + std::to_string(getpid()) + "_" + std::to_string(++count);
        ServerQuery("postgresql:///postgres", "CREATE DATABASE " + m_database);
        m_location = "postgresql:///" + m_database;
    }
    ~TestRecord()
    {
        if (!m_database.empty())
            ServerQuery("postgresql:///postgres", "DROP DATABASE IF EXISTS " + m_database + " WITH (FORCE)");
    }
    TestRecord(const TestRecord&) = delete;
    TestRecord& operator=(const TestRecord&) = delete;
    const std::string& Location() const { return m_location; }
    bool OnServer() const { return !m_database.empty(); }

private:
    std::string m_location;
    std::string m_database;
};

// A change to the record behind the program's back.
inline void RawDbExec(const std::string& db, const std::string& sql)
{
    if (IsServerLocation(db)) {
        ServerQuery(db, sql);
        return;
    }
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    sqlite3_close(handle);
}

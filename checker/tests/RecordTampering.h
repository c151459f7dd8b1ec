#pragma once

// Changes made behind the program's back: to a recorded file's bytes, and to
// an SQLite record itself.

#include "fixtures/FlacFixtures.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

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

// A change to the record behind the program's back.
inline void RawDbExec(const std::string& db, const std::string& sql)
{
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    sqlite3_close(handle);
}

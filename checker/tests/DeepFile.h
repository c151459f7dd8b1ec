#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// Writes `bytes` to a file `name` in folders of 200-byte names nested below
// root until the file's path is at least `length` bytes long; returns that
// path. The folders are made a level at a time, relative to their parent, as
// no path of PATH_MAX bytes or more reaches mkdir or open.
inline std::string WriteDeepFile(const std::filesystem::path& root, size_t length, const std::string& name,
                                 const std::vector<uint8_t>& bytes)
{
    const std::string level(200, 'd');
    std::string path = root.string();
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0 && path.size() + 1 + name.size() < length) {
        mkdirat(fd, level.c_str(), 0755);
        const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        path += "/" + level;
    }
    EXPECT_GE(fd, 0) << "cannot make the folders";
    const int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(file);
    close(fd);
    return path + "/" + name;
}

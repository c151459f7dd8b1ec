#pragma once

#include <sys/stat.h>

#include <cstdint>

// What tells a file apart from its later self without reading it: st_dev,
// st_ino, st_size and st_mtim in nanoseconds, as one fstat gives them.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

// Both the check and the fixity record's --only-new take it from a stat: one
// conversion, so the two cannot disagree about a file.
inline FileIdentity IdentityOf(const struct stat& info)
{
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), static_cast<int64_t>(info.st_size),
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

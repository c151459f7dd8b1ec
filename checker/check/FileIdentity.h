#pragma once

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

#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

// Where a check's bytes come from: the file's descriptor, read in order.
// The system's reads by default; a test stands in for a disk that hands back
// other bytes, or fails, on one read and not the next.
class IFileReader {
public:
    // As read(2), for the bytes at `offset` of the file, which is where the
    // descriptor stands.
    virtual ssize_t Read(int fd, uint8_t* buffer, size_t size, uint64_t offset) = 0;
    // Asks that the next read of the file come from its medium, not from
    // the page cache.
    virtual void DropCache(int fd) = 0;

protected:
    ~IFileReader() = default;
};

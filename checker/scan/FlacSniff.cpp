#include "FlacSniff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kId3HeaderSize = 10;
constexpr unsigned char kId3FooterFlag = 0x10;
constexpr size_t kOggHeaderSize = 27; // up to the segment count
// ID3v2 allows tags one after another; a file of nothing but tag headers ends
// the look here rather than read on.
constexpr int kMostTags = 8;

bool ReadAt(int fd, unsigned char* buffer, size_t size, off_t offset)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, buffer + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool IsFlacMarker(const unsigned char* bytes)
{
    return std::memcmp(bytes, "fLaC", 4) == 0;
}

bool IsOggFlac(int fd)
{
    // A page of at most 255 segments: its first packet's head is within 4 KiB.
    unsigned char page[kOggHeaderSize + 255 + 5];
    if (!ReadAt(fd, page, kOggHeaderSize, 0) || std::memcmp(page, "OggS", 4) != 0)
        return false;
    const size_t segments = page[kOggHeaderSize - 1];
    const size_t data = kOggHeaderSize + segments;
    if (!ReadAt(fd, page + kOggHeaderSize, segments + 5, kOggHeaderSize))
        return false;
    // The mapping's header, 0x7F "FLAC", or in the older layout the native
    // stream's own marker.
    return (page[data] == 0x7F && std::memcmp(page + data + 1, "FLAC", 4) == 0) || IsFlacMarker(page + data);
}

// Past any ID3v2 tags: each header's size is synchsafe (seven bits a byte) and
// excludes the header and the footer the flags may announce. A tag of album art
// can run to megabytes, so the marker after it is read where it stands.
bool IsFlacAfterTags(int fd)
{
    off_t offset = 0;
    for (int tag = 0; tag <= kMostTags; ++tag) {
        unsigned char head[kId3HeaderSize];
        if (!ReadAt(fd, head, 4, offset))
            return false;
        if (IsFlacMarker(head))
            return true;
        if (tag == kMostTags || std::memcmp(head, "ID3", 3) != 0 || !ReadAt(fd, head, kId3HeaderSize, offset))
            return false;
        uint32_t size = 0;
        for (int i = 6; i < 10; ++i) {
            if (head[i] & 0x80)
                return false; // not synchsafe: not a tag
            size = (size << 7) | head[i];
        }
        offset += static_cast<off_t>(kId3HeaderSize + size + ((head[5] & kId3FooterFlag) ? kId3HeaderSize : 0));
    }
    return false;
}

} // namespace

bool LooksLikeFlac(const std::string& path)
{
    // Looked at before the open, so a device is never opened at all; the
    // open's O_NONBLOCK covers a FIFO put in its place since.
    struct stat info { };
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool flac = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (IsFlacAfterTags(fd) || IsOggFlac(fd));
    close(fd);
    return flac;
}

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Reading the fields of FLAC's metadata: big-endian but for the Vorbis
// comment's lengths, which are little-endian.
inline uint32_t Big32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline uint64_t Big64(const uint8_t* p)
{
    return uint64_t{Big32(p)} << 32 | Big32(p + 4);
}

inline uint32_t Little32(const uint8_t* p)
{
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

inline bool AllZero(const uint8_t* p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t c) { return c == 0; });
}

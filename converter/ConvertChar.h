#pragma once

#include "SystemCodePages.h"

#include <array>

namespace quarnel {

namespace detail {
    // Every byte's result for the pair chosen by UseCodePages; filled before any byte is converted
    // and never changed afterwards, so ConvertChar is a pure function of its byte.
    extern std::array<unsigned char, 256> conversionTable;
} // namespace detail

// Fixes the pair that ConvertChar converts between. Returns false, changing nothing, when either
// page is not supported. Until the first call the fallback pair is in force.
bool UseCodePages(const CodePagePair& pages);

// One ANSI byte to its OEM byte: ASCII stays, anything that does not come through as exactly one
// unit and then exactly one byte becomes '?'.
inline unsigned char ConvertChar(unsigned char byte) noexcept
{
    return detail::conversionTable[byte];
}

} // namespace quarnel

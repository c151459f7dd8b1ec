#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quarnel {

// Stands in an ANSI page's table for a lead byte of a double-byte page: alone it is no character.
inline constexpr char16_t kNoSingleCharacter = 0xFFFF;

struct AnsiCodePage {
    unsigned number;
    // Bytes 0x80..0xff; every supported page maps the bytes below that to the same units.
    char16_t upper[128];
};

struct UnitToByte {
    char16_t unit;
    unsigned char byte;
};

struct OemCodePage {
    unsigned number;
    unsigned char defaultChar;
    // Every unit that becomes one byte, best-fit mappings included; sorted by unit.
    std::span<const UnitToByte> singleByte;
    // Units whose form on this page takes a lead and a trail byte; sorted. Only the units that a
    // supported ANSI page yields for a byte >= 0x80 are listed, as no other unit is ever asked for.
    std::span<const char16_t> doubleByte;
};

struct LocaleCodePages {
    std::string_view name; // lower case, e.g. "de-de", "sr-latn-rs", "de"
    unsigned ansi;         // 0: the locale has no ANSI code page
    unsigned oem;
};

const AnsiCodePage* FindAnsiCodePage(unsigned number);
const OemCodePage* FindOemCodePage(unsigned number);
const LocaleCodePages* FindLocaleCodePages(std::string_view lowerCaseName);

// Converts the way the system does with a one-byte input and room for one unit: a lead byte alone
// gives nothing.
std::optional<char16_t> AnsiByteToUnit(const AnsiCodePage& page, unsigned char byte);

// Converts the way the system does with room for one byte, no default char given and no flags: a
// unit without any mapping still succeeds with the page's default char, while a unit whose form
// needs two bytes does not fit and gives nothing.
std::optional<unsigned char> UnitToOemByte(const OemCodePage& page, char16_t unit);

} // namespace quarnel

/*
 * Formats a digest and a path as one line of a sha256sum manifest: Hex turns each byte into two
 * lower-case digits, and ManifestLine escapes the name before putting the hex digest ahead of it.
 */
#include "fixity/Manifest.h"

std::string Hex(std::span<const uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
        // High nibble first, so the byte 0xA7 becomes "a7".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

std::string ManifestLine(const Sha256& digest, std::string_view path)
{
    std::string name;
    name.reserve(path.size());
    bool escaped = false;
    for (const char byte : path) {
        switch (byte) {
        case '\\':
            name += "\\\\";
            escaped = true;
            break;
        case '\n':
            name += "\\n";
            escaped = true;
            break;
        case '\r':
            name += "\\r";
            escaped = true;
            break;
        default:
            name += byte;
        }
    }
    std::string line;
    // 64 hex digits of the 32-byte digest, two spaces, the line feed and a possible leading
    // backslash add up to 68.
    line.reserve(name.size() + 68);
    // Only a name that had a byte escaped gets the marker, so plain names are written unchanged.
    if (escaped)
        line += '\\';
    line += Hex(digest);
    line += "  ";
    line += name;
    line += '\n';
    return line;
}

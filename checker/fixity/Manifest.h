#pragma once

#include "fixity/FixityRecord.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Lower-case hexadecimal of bytes.
std::string Hex(std::span<const uint8_t> bytes);

// One line of a manifest that `sha256sum -c` reads, ending in '\n': the digest
// in hex, two spaces (text mode), and the name. A name holding a backslash, a
// line feed or a carriage return is written as coreutils writes it: the line
// starts with a backslash, and in the name "\\" stands for a backslash, "\n"
// for LF and "\r" for CR (coreutils 9.1 escapes CR too, and reads it back).
// All other bytes are kept as they are.
std::string ManifestLine(const Sha256& digest, std::string_view path);

#pragma once

#include "check/FileIdentity.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// What the fixity record keeps of one check of one file. Paths are bytes: the
// absolute canonical form RecordPath.h makes, kept exactly, valid UTF-8 or not.

using Sha256 = std::array<uint8_t, 32>;
using Md5 = std::array<uint8_t, 16>;

struct CheckRecord {
    std::string path; // absolute, canonical folder, exact bytes
    FileIdentity identity;
    std::optional<Sha256> sha256; // of the file's bytes; none when they could not all be read
    std::optional<Md5> md5;       // the stream's MD5 signature; none when unstated (all zero)
    bool md5Verified = false;     // the decoded audio matched the signature
    bool passed = false;
    // Not a check: the file was missing and the user let it go (--forget-missing).
    // Its path is then as good as never recorded, until a file turns up there.
    bool forgotten = false;
    std::string error; // the error text as the file's line shows it; empty when passed
    bool strict = false;
    int64_t checkedAt = 0; // seconds since 1970-01-01 00:00 UTC
    std::string version;   // of the program that checked
    bool operator==(const CheckRecord&) const = default;
};

// "YYYY-MM-DD" of a time in seconds since the epoch, in UTC.
std::string UtcDate(int64_t secondsSinceEpoch);

// Seconds since the epoch now, for CheckRecord::checkedAt.
int64_t UtcNow();

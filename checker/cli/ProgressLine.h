#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What the status line on a terminal is drawn from.
struct ProgressFacts {
    size_t filesJudged = 0;
    size_t filesQueued = 0;
    size_t filesOpened = 0;   // opening tried, in vain too
    uint64_t bytesOpened = 0; // the sizes of those files
    uint64_t bytesRead = 0;
    double audioSeconds = 0;
    double elapsedSeconds = 0;
    size_t failures = 0;
};

// The status line, at most `width` columns: the parts that matter least are
// left out first, and what still does not fit is cut.
std::string ProgressLine(const ProgressFacts& facts, size_t width);

// 999 B, 1.0 kB, 12.3 MB, 4.5 GB: decimal units, as the rate's MB/s.
std::string ByteText(uint64_t bytes);

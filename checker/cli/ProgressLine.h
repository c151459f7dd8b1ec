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
// left out first, each as a whole, so no figure shown is ever cut short; too
// narrow for the bytes read alone, it is empty. Without `utf8` the speed's
// sign is an "x", which any terminal shows.
std::string ProgressLine(const ProgressFacts& facts, size_t width, bool utf8);

// Whether the locale the environment names (LC_ALL, LC_CTYPE, LANG) has UTF-8
// as its codeset; the program's own locale is left as it is. Under LANG=C or an
// 8-bit locale a terminal shows UTF-8 as garbage.
bool LocaleIsUtf8();

// 999 B, 1.0 kB, 12.3 MB, 4.5 GB: decimal units, as the rate's MB/s.
std::string ByteText(uint64_t bytes);

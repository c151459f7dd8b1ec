#include "ProgressLine.h"

#include <langinfo.h>
#include <locale.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

std::string Printed(const char* format, auto... values)
{
    char text[64];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::string Grouped(uint64_t number)
{
    const std::string digits = std::to_string(number);
    std::string grouped;
    for (size_t at = 0; at < digits.size(); ++at) {
        if (at != 0 && (digits.size() - at) % 3 == 0)
            grouped += ',';
        grouped += digits[at];
    }
    return grouped;
}

std::string Clock(uint64_t seconds)
{
    if (seconds < 3600)
        return Printed("%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                       static_cast<unsigned long long>(seconds % 60));
    return Printed("%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                   static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
}

// Columns on a terminal: every byte but a UTF-8 continuation byte starts one.
size_t Columns(const std::string& text)
{
    size_t columns = 0;
    for (const char c : text)
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

} // namespace

std::string ByteText(uint64_t bytes)
{
    if (bytes < 1000)
        return Printed("%llu B", static_cast<unsigned long long>(bytes));
    static constexpr std::array<const char*, 3> kUnits{"kB", "MB", "GB"};
    double value = static_cast<double>(bytes) / 1000;
    size_t unit = 0;
    // Decided on the rounded value, so that 999,960 bytes read 1.0 MB, not 1000.0 kB.
    while (unit + 1 < kUnits.size() && std::round(value * 10) >= 10000) {
        value /= 1000;
        ++unit;
    }
    return Printed("%.1f %s", value, kUnits[unit]);
}

bool LocaleIsUtf8()
{
    // Asked of a locale object of its own: setting the program's LC_CTYPE
    // would change how it classifies the bytes of names.
    const locale_t named = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (named == static_cast<locale_t>(nullptr))
        return false; // a locale not installed: the C library reads it as plain C
    const char* codeset = nl_langinfo_l(CODESET, named);
    const bool utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    freelocale(named);
    return utf8;
}

std::string ProgressLine(const ProgressFacts& facts, size_t width, bool utf8)
{
    // Until every file queued has been opened, the ones not yet opened are
    // taken to be as large as the mean of those that were.
    const bool estimated = facts.filesOpened < facts.filesQueued;
    uint64_t queued = facts.bytesOpened;
    if (estimated && facts.filesOpened != 0)
        queued += (facts.filesQueued - facts.filesOpened) * (facts.bytesOpened / facts.filesOpened);
    const bool queuedKnown = facts.filesOpened != 0;
    const bool timed = facts.elapsedSeconds > 0 && facts.bytesRead != 0;

    // In the order shown, each with its rank: the line drops the highest ranks
    // first. The bytes queued follow the bytes read as " of ...", and go last
    // but for them.
    struct Part {
        std::string text;
        int rank;
        const char* separator = ", ";
    };
    std::array<Part, 8> parts;
    parts[0] = {Printed("%zu/%zu files", facts.filesJudged, facts.filesQueued), 6};
    parts[1] = {ByteText(facts.bytesRead), 0};
    if (queuedKnown)
        parts[2] = {std::string(estimated ? "of ~" : "of ") + ByteText(queued), 1, " "};
    if (timed) {
        parts[3] = {Printed("%.1f MB/s", static_cast<double>(facts.bytesRead) / 1e6 / facts.elapsedSeconds), 4};
        parts[4] = {Grouped(static_cast<uint64_t>(std::llround(facts.audioSeconds / facts.elapsedSeconds)))
                        + (utf8 ? "\u00d7" : "x"),
                    5};
    }
    parts[5] = {Printed("%zu failed", facts.failures), 2};
    if (timed && queuedKnown && queued >= facts.bytesRead) {
        const double rate = static_cast<double>(facts.bytesRead) / facts.elapsedSeconds;
        parts[6]
            = {Clock(static_cast<uint64_t>(std::ceil(static_cast<double>(queued - facts.bytesRead) / rate))) + " left",
               3};
    }
    parts[7] = {Clock(static_cast<uint64_t>(facts.elapsedSeconds)) + " elapsed", 7};

    const auto joined = [&parts](int maxRank) {
        std::string line;
        for (const Part& part : parts) {
            if (part.text.empty() || part.rank > maxRank)
                continue;
            if (!line.empty())
                line += part.separator;
            line += part.text;
        }
        return line;
    };
    for (int maxRank = 7; maxRank >= 0; --maxRank) {
        std::string line = joined(maxRank);
        if (Columns(line) <= width)
            return line;
    }
    return {};
}

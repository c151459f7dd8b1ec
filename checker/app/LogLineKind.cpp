#include "LogLineKind.h"

#include <cstddef>

namespace {

// "[digits/digits]\t": the length of a file line's label, or 0.
size_t LabelLength(std::string_view line)
{
    size_t i = 0;
    if (i >= line.size() || line[i++] != '[')
        return 0;
    for (int part = 0; part < 2; ++part) {
        const size_t digits = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            ++i;
        if (i == digits || i >= line.size() || line[i++] != (part == 0 ? '/' : ']'))
            return 0;
    }
    return i < line.size() && line[i] == '\t' ? i + 1 : 0;
}

constexpr std::string_view kVerdictOk = "OK";

} // namespace

LogLineKind ClassifyLogLine(std::string_view line)
{
    const size_t label = LabelLength(line);
    if (label == 0)
        return LogLineKind::Other;
    // The verdict follows the head's "...", and no verdict holds one: the
    // last "..." ends the head, whatever the path holds.
    const size_t dots = line.rfind("...");
    if (dots == std::string_view::npos || dots < label)
        return LogLineKind::Other;
    const std::string_view verdict = line.substr(dots + 3);
    if (verdict.empty())
        return LogLineKind::InProgress;
    return verdict == kVerdictOk ? LogLineKind::Passed : LogLineKind::Failed;
}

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

// Where the head's "..." begins, after the label, or npos. The verdict
// follows it, and no verdict holds one: the last "..." ends the head,
// whatever the path holds.
size_t HeadDots(std::string_view line, size_t label)
{
    const size_t dots = line.rfind("...");
    return label == 0 || dots == std::string_view::npos || dots < label ? std::string_view::npos : dots;
}

} // namespace

std::string_view ShownPath(std::string_view line)
{
    const size_t label = LabelLength(line);
    const size_t dots = HeadDots(line, label);
    return dots == std::string_view::npos ? std::string_view() : line.substr(label, dots - label);
}

LogLineKind ClassifyLogLine(std::string_view line)
{
    const size_t dots = HeadDots(line, LabelLength(line));
    if (dots == std::string_view::npos)
        return LogLineKind::Other;
    const std::string_view verdict = line.substr(dots + 3);
    if (verdict.empty())
        return LogLineKind::InProgress;
    return verdict == kVerdictOk ? LogLineKind::Passed : LogLineKind::Failed;
}

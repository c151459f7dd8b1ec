/*
 * Formats seconds as a UTC calendar date, reads the clock in whole seconds, and maps each
 * FileChange to its word and back through one table.
 */
#include "fixity/FixityRecord.h"

#include <chrono>
#include <cstdio>
#include <ctime>

std::string UtcDate(int64_t secondsSinceEpoch)
{
    const time_t seconds = static_cast<time_t>(secondsSinceEpoch);
    tm parts{};
    // A time gmtime_r cannot break down yields the text "unknown date" instead of a date.
    if (!gmtime_r(&seconds, &parts))
        return "unknown date";
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return text;
}

int64_t UtcNow()
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

struct ChangeName {
    FileChange change;
    std::string_view word;
};

// Both lookups scan this one table, so a word and its change always agree; ChangedBehindBack reads
// as "changed".
constexpr ChangeName kChangeWords[] = {
    {FileChange::New, "new"},       {FileChange::Unchanged, "unchanged"},
    {FileChange::Edited, "edited"}, {FileChange::ChangedBehindBack, "changed"},
    {FileChange::Moved, "moved"},
};

} // namespace

std::string_view ChangeWord(FileChange change)
{
    for (const ChangeName& name : kChangeWords)
        if (name.change == change)
            return name.word;
    // A change not in the table gets an empty word.
    return {};
}

std::optional<FileChange> ChangeOfWord(std::string_view word)
{
    for (const ChangeName& name : kChangeWords)
        if (name.word == word)
            return name.change;
    return std::nullopt;
}

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Counts what a run's log says as it grows, without keeping it: how many
// files have their verdict, and how many of those failed. A file's line is
// "[index/count]", a tab, the path, "..." and the verdict; its verdict is
// there once text follows the "..." that ends the head (a stopped file keeps
// its line without one). Notes and the summary are no files' lines.
class LogTally {
public:
    void Clear() { *this = LogTally(); }
    // New text of the log, lines separated by LF, in the bytes the run wrote.
    void Append(std::string_view bytes);

    // The line not yet ended: after a run, its summary.
    const std::string& LastLine() const { return m_line; }

    size_t Judged() const { return m_judged + (Judged(m_line) ? 1 : 0); }
    size_t Failed() const { return m_failed + (Failed(m_line) ? 1 : 0); }

    // What a line of the log is.
    enum class Line { Other, InProgress, Passed, Failed };
    static Line Classify(std::string_view line);

private:
    static bool Judged(std::string_view line)
    {
        const Line kind = Classify(line);
        return kind == Line::Passed || kind == Line::Failed;
    }
    static bool Failed(std::string_view line) { return Classify(line) == Line::Failed; }

    size_t m_judged = 0; // in the lines ended so far
    size_t m_failed = 0;
    std::string m_line; // the line not yet ended
};

#pragma once

#include <cstddef>
#include <string>
#include <vector>

// "[index/count]", a tab, the escaped path and "...": a file's log line before its verdict.
std::string FileLineHead(size_t index, size_t count, const std::string& path);
// "N files, E errors" and " [list]" of the failed indexes when there are any.
std::string SummaryLine(size_t files, const std::vector<size_t>& failed);
// Why a file could not be opened, in the words of the system's tools: the
// errno's text, or "not a regular file"; from FileFacts::openError.
std::string OpenErrorText(int openError);

// The log of a run for a view, as one worker testing the queue in order
// writes it: a line per file started, "[index/count]", a tab, the path, "..."
// and the verdict, a line of its own for each note, and the summary line
// last, and after it, when files were left unchecked, a line saying how many,
// so that a saved log of a cancelled run does not read as complete. Lines are
// separated by LF; the last has none. The text is handed on
// in pieces, each once, as it grows: no copy of the whole is kept.
class RunLog {
public:
    // Starts the file's line; `count` is the queue's count as it is written.
    void BeginFile(size_t index, size_t count, const std::string& path);
    // Ends the line of the file begun last with its verdict; a stopped file
    // keeps its line without one. A file that could not be opened gets the
    // reason after its verdict: the verdict alone does not say what to fix.
    void EndFile(const std::string& verdict, int openError = 0);
    // A line of its own between files' lines, such as a path that could not
    // be read; it counts as no file.
    void Note(const std::string& line);
    // `judged` of the `queued` files got a verdict. A run that left files
    // without one counts as not checked those it never started: a file in
    // hand at a cancel keeps its line and counts in "files" already.
    void EndRun(size_t filesStarted, const std::vector<size_t>& failed, size_t judged, size_t queued);

    // The text written since the last call.
    bool HasNew() const { return !m_new.empty(); }
    std::string TakeNew();

private:
    void NewLine();

    std::string m_new;    // written, not yet taken
    bool m_begun = false; // a line has been written: the next needs a break
};

#pragma once

#include "LogEscape.h"
#include "RunControl.h"
#include "RunSettings.h"
#include "RunView.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CStreamCheck;

enum class FileOutcome { Passed, Failed, Stopped };

// What a file test reports while it runs, from the thread that runs it.
class IFileProgress {
public:
    virtual void FileOpened(int64_t totalSamples) = 0;
    virtual void FrameDone(int64_t samplesDone) = 0;

protected:
    ~IFileProgress() = default;
};

// Tests one file to its end, obeying Cancel and waiting at the pause gate
// between frames and, through the check's read gate, before every read from the
// file. Failed leaves the text in check.Error(); Stopped means the run was
// cancelled before a verdict, also inside Open or a long search for a frame.
FileOutcome TestFile(CStreamCheck& check, const std::string& path, RunControl& control, IFileProgress& progress);

// "[index/count]", a tab, the escaped path and "...": a file's log line before its verdict.
std::string FileLineHead(size_t index, size_t count, const std::string& path);
// "N files, E errors" and " [list]" of the failed indexes when there are any.
std::string SummaryLine(size_t files, size_t errors, const std::string& failed);
void AppendIndex(std::string& list, size_t index);

// The log text of a run, as one worker testing the queue in order writes it:
// a line per file started, "[index/count]", a tab, the path, "..." and the
// verdict, the lines separated by CR LF, and the summary line last.
class RunLog {
public:
    // Starts the file's line; `count` is the queue's count as it is written.
    void BeginFile(size_t index, size_t count, const std::string& path);
    // Ends the line of the file begun last; a stopped file keeps its line
    // without a verdict.
    void EndFile(FileOutcome outcome, const std::string& verdict);
    // A line of its own between files' lines, such as a path that could not
    // be read; it counts as no file.
    void Note(const std::string& line);
    void EndRun(size_t filesStarted);
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
    std::string m_failed; // comma-separated indexes of the failed files
    size_t m_index = 0;
    size_t m_errors = 0;
};

// One run for a view: tests the queue from its head on settings.workers
// workers, shows the log text as one worker would write it, moves the progress
// bar along the file the log waits for, and ends with the summary. Runs on the
// calling thread, which only reports; the workers are threads of their own.
// Returns 0.
unsigned TestRunThread(RunControl& control, IRunView& view, const RunSettings& settings = {});

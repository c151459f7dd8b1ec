#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// How far a run has come, counted by the run itself: the window's title,
// task bar and notification show these, never figures read back from the
// log's text.
struct RunCounts {
    size_t started = 0; // files begun: the summary's "files", a stopped file's too
    size_t judged = 0;  // files with a verdict
    size_t failed = 0;  // of those, failed
    size_t queued = 0;  // the run's queue, grown by what joined it
    bool operator==(const RunCounts&) const = default;
};

// How a run shows its state. Calls come from the run's thread, in order.
class IRunView {
public:
    // A new run begins: its log starts empty.
    virtual void NewLog() = 0;
    // The log's new text, to be appended to what the run has shown: whole
    // lines and the start of the line in progress, lines separated by LF.
    // Each piece comes once and lives only during the call.
    virtual void ShowLog(std::string_view newText) = 0;
    // setRange: the range becomes 0..value and the position 0; otherwise the
    // position becomes value. Called after every frame, so it must be cheap.
    virtual void SetProgress(int64_t value, bool setRange) = 0;
    // The run's counts, whenever one of them changes.
    virtual void ShowCounts(const RunCounts& counts) = 0;
    virtual void UpdateButtons() = 0;

protected:
    ~IRunView() = default;
};

#include "TestRun.h"

#include "check/StreamCheck.h"

namespace {

// Lends the run's gate to the check for one file only: the check may outlive
// the control it was handed.
class GateLoan {
public:
    GateLoan(CStreamCheck& check, IReadGate& gate)
        : m_check(check)
    {
        m_check.SetReadGate(&gate);
    }
    ~GateLoan() { m_check.SetReadGate(nullptr); }
    GateLoan(const GateLoan&) = delete;
    GateLoan& operator=(const GateLoan&) = delete;

private:
    CStreamCheck& m_check;
};

} // namespace

FileOutcome TestFile(CStreamCheck& check, const std::string& path, RunControl& control, IFileProgress& progress)
{
    const GateLoan loan(check, control);
    if (!check.Open(path))
        return check.Stopped() ? FileOutcome::Stopped : FileOutcome::Failed;
    progress.FileOpened(static_cast<int64_t>(check.TotalSamples()));
    int64_t done = 0;
    while (control.m_bKeepRunning.load(std::memory_order_relaxed)) {
        const int r = check.Step();
        if (r < 0 && check.Stopped())
            return FileOutcome::Stopped;
        if (r > 0)
            done += r;
        progress.FrameDone(done);
        control.m_hPauseEvent.Wait();
        if (r < 0)
            return FileOutcome::Failed;
        if (r == 0)
            return FileOutcome::Passed;
    }
    return FileOutcome::Stopped;
}

std::string FileLineHead(size_t index, size_t count, const std::string& path)
{
    std::string line = "[";
    line += std::to_string(index);
    line += '/';
    line += std::to_string(count);
    line += "]\t";
    AppendEscapedForLog(line, path);
    line += "...";
    return line;
}

void AppendEscapedForLog(std::string& text, std::string_view path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kNamed = "\a\b\f\n\r\v";
    static constexpr std::string_view kLetters = "abfnrv";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7F && c != '\\') || c == '\t') {
            text += c;
            continue;
        }
        text += '\\';
        if (c == '\\') {
            text += '\\';
        } else if (const size_t named = kNamed.find(c); named != std::string_view::npos) {
            text += kLetters[named];
        } else {
            text += 'x';
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        }
    }
}

std::string SummaryLine(size_t files, size_t errors, const std::string& failed)
{
    std::string line = std::to_string(files);
    line += " files, ";
    line += std::to_string(errors);
    line += " errors";
    if (!failed.empty()) {
        line += " [";
        line += failed;
        line += ']';
    }
    return line;
}

void AppendIndex(std::string& list, size_t index)
{
    if (!list.empty())
        list += ',';
    list += std::to_string(index);
}

namespace {

// Moves the view's progress bar along with the file.
class ViewProgress final : public IFileProgress {
public:
    ViewProgress(IRunView& view, const std::string& text)
        : m_view(view)
        , m_text(text)
    {
    }

    void FileOpened(int64_t totalSamples) override
    {
        m_opened = true;
        m_view.SetProgress(totalSamples, true);
        m_view.ShowLog(m_text);
    }
    void FrameDone(int64_t samplesDone) override { m_view.SetProgress(samplesDone, false); }

    bool m_opened = false; // the current file got past Open

private:
    IRunView& m_view;
    const std::string& m_text;
};

} // namespace

unsigned TestRunThread(RunControl& control, IRunView& view)
{
    control.m_bBusy = true;
    {
        CStreamCheck check;
        std::string text;
        std::string failed;
        size_t index = 0;
        size_t errors = 0;
        ViewProgress progress(view, text);
        FileQueue::Cursor cursor;
        std::string path;
        size_t count = 0;

        view.ShowLog(text);
        view.UpdateButtons();
        while (control.m_bKeepRunning && control.m_fileList.TakeNext(cursor, path, count)) {
            ++index;
            if (!text.empty())
                text += "\r\n";
            text += FileLineHead(index, count, path);
            progress.m_opened = false;
            const FileOutcome outcome = TestFile(check, path, control, progress);
            if (outcome == FileOutcome::Passed) {
                text += "OK";
            } else if (outcome == FileOutcome::Failed) {
                ++errors;
                text += check.Error();
                AppendIndex(failed, index);
            }
            // A file that could not be opened waits for the next refresh.
            if (progress.m_opened)
                view.ShowLog(text);
        }
        if (!text.empty())
            text += "\r\n";
        text += SummaryLine(index, errors, failed);
        view.ShowLog(text);
    }
    control.m_bBusy = false;
    view.SetProgress(0, false);
    view.UpdateButtons();
    return 0;
}

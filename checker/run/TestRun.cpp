#include "TestRun.h"

#include "OrderedRun.h"

#include "check/StreamCheck.h"

#include <cstdint>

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

void RunLog::BeginFile(size_t index, size_t count, const std::string& path)
{
    if (!m_text.empty())
        m_text += "\r\n";
    m_text += FileLineHead(index, count, path);
    m_index = index;
}

void RunLog::EndFile(FileOutcome outcome, const std::string& verdict)
{
    m_text += verdict;
    if (outcome == FileOutcome::Failed) {
        ++m_errors;
        AppendIndex(m_failed, m_index);
    }
}

void RunLog::Note(const std::string& line)
{
    if (!m_text.empty())
        m_text += "\r\n";
    m_text += line;
}

void RunLog::EndRun(size_t filesStarted)
{
    if (!m_text.empty())
        m_text += "\r\n";
    m_text += SummaryLine(filesStarted, m_errors, m_failed);
}

namespace {

// Turns a run's report into the view's log text and progress bar. Everything
// reaches the view from the run's thread, in order; the workers only store
// their progress, which is read here when the run looks.
class ViewReport final : public OrderedRun::Listener {
public:
    ViewReport(IRunView& view, const OrderedRun& run, FileQueue& queue)
        : m_view(view)
        , m_run(run)
        , m_queue(queue)
    {
    }

    void FileReached(size_t index, size_t count, const std::string& path) override
    {
        // What came with the file's paths but not into the queue is told
        // where those files begin.
        for (const std::string& note : m_queue.TakeNotes(index))
            m_log.Note(note);
        m_log.BeginFile(index, count, path);
        m_index = index;
        m_opened = false;
    }

    void FileOpened(int64_t totalSamples) override
    {
        m_opened = true;
        m_shownDone = 0;
        m_view.SetProgress(totalSamples, true);
        Show();
        Follow(); // the frames its worker has done already
    }

    void FileJudged(const OrderedRun::Result& result) override
    {
        if (m_opened && result.samplesDecoded != m_shownDone)
            m_view.SetProgress(result.samplesDecoded, false);
        m_opened = false;
        m_log.EndFile(result.outcome, result.verdict);
    }

    void Tick() override
    {
        Show();
        Follow();
    }

    void Begin()
    {
        m_view.ShowLog(m_log.Text()); // empties the log box
        m_view.UpdateButtons();
    }

    void End(size_t filesStarted)
    {
        for (const std::string& note : m_queue.TakeNotes(SIZE_MAX))
            m_log.Note(note);
        m_log.EndRun(filesStarted);
        Show();
    }

private:
    void Show()
    {
        // Verdicts that come in a burst are shown together.
        if (m_log.Text().size() != m_shown) {
            m_shown = m_log.Text().size();
            m_view.ShowLog(m_log.Text());
        }
    }

    // The bar follows the file the log waits for.
    void Follow()
    {
        if (!m_opened)
            return;
        const OrderedRun::InHand hand = m_run.WaitedFor();
        if (hand.index == m_index && hand.done != m_shownDone) {
            m_shownDone = hand.done;
            m_view.SetProgress(hand.done, false);
        }
    }

    IRunView& m_view;
    const OrderedRun& m_run;
    FileQueue& m_queue;
    RunLog m_log;
    size_t m_shown = 0; // bytes of the log text the view has been shown
    size_t m_index = 0; // the file the log waits for
    bool m_opened = false;
    int64_t m_shownDone = 0;
};

} // namespace

unsigned TestRunThread(RunControl& control, IRunView& view, const RunSettings& settings)
{
    control.m_bBusy = true;
    {
        OrderedRun run(control, settings);
        ViewReport report(view, run, control.m_fileList);
        report.Begin();
        report.End(run.Run(report));
    }
    control.m_bBusy = false;
    view.SetProgress(0, false);
    view.UpdateButtons();
    return 0;
}

#include "RunThread.h"

#include "LogLines.h"
#include "OrderedRun.h"

#include <cstdint>
#include <optional>
#include <string>

namespace {

// Turns a run's report into the view's log and progress bar. Everything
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
        m_counts.started = index;
        m_opened = false;
        ReportCounts();
    }

    void FileOpened(int64_t totalSamples) override
    {
        m_opened = true;
        m_shownDone = 0;
        m_view.SetProgress(totalSamples, true);
        Show();
        Follow(); // the frames its worker has done already
    }

    void FileJudged(OrderedRun::Result& result) override
    {
        if (m_opened && result.facts.samplesDecoded != m_shownDone)
            m_view.SetProgress(result.facts.samplesDecoded, false);
        m_opened = false;
        m_log.EndFile(result.verdict, result.facts.openError);
        if (result.outcome != FileOutcome::Stopped)
            ++m_counts.judged;
        if (result.outcome == FileOutcome::Failed)
            ++m_counts.failed;
    }

    void Tick() override
    {
        Show();
        Follow();
        // Files dropped while the run waits on a long file count at once.
        ReportCounts();
    }

    void Begin()
    {
        m_view.NewLog();
        ReportCounts();
        m_view.UpdateButtons();
    }

    void End(size_t filesStarted)
    {
        for (const std::string& note : m_queue.TakeNotes(SIZE_MAX))
            m_log.Note(note);
        m_counts.queued = m_queue.Count();
        m_counts.started = filesStarted;
        m_log.EndRun(filesStarted, m_run.Failed(), m_counts.judged, m_counts.queued);
        Show();
        ReportCounts();
    }

private:
    void ReportCounts()
    {
        m_counts.queued = m_queue.Count();
        if (m_counts != m_shownCounts) {
            m_shownCounts = m_counts;
            m_view.ShowCounts(m_counts);
        }
    }

    void Show()
    {
        // Verdicts that come in a burst are shown together.
        if (m_log.HasNew())
            m_view.ShowLog(m_log.TakeNew());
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
    RunCounts m_counts;
    std::optional<RunCounts> m_shownCounts;
    size_t m_index = 0; // the file the log waits for
    bool m_opened = false;
    int64_t m_shownDone = 0;
};

} // namespace

unsigned TestRunThread(RunControl& control, IRunView& view, const RunSettings& settings)
{
    control.RunBegun();
    {
        OrderedRun run(control, settings);
        ViewReport report(view, run, control.Queue());
        report.Begin();
        report.End(run.Run(report));
    }
    control.RunEnded();
    view.SetProgress(0, false);
    view.UpdateButtons();
    return 0;
}

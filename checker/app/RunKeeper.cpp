#include "RunKeeper.h"

#include "run/RunThread.h"

#include <utility>

RunKeeper::RunKeeper(IHost& host, const RunSettings& settings, int viewIntervalMs)
    : m_host(host)
    , m_settings(settings)
    , m_scanner([this](PathScanner::Batch batch) {
        QMetaObject::invokeMethod(
            this, [this, batch = std::move(batch)]() mutable { OnScanDone(std::move(batch)); }, Qt::QueuedConnection);
    })
{
    m_viewTimer.setInterval(viewIntervalMs);
    connect(&m_viewTimer, &QTimer::timeout, this, &RunKeeper::DrainView);
}

RunKeeper::~RunKeeper()
{
    End();
}

void RunKeeper::End()
{
    // A scan stops at its next entry.
    m_scanner.End();
    // Normally the window only closes after its run's thread has ended. A
    // run never waits for this thread, so the join is short.
    if (m_worker.joinable()) {
        m_control.Cancel();
        m_worker.join();
    }
}

// --- Scans ------------------------------------------------------------------

void RunKeeper::Scan(PathScanner::Request request)
{
    const bool first = m_scansOut++ == 0;
    if (first)
        m_host.ScansChanged();
    m_scanner.Scan(std::move(request));
    m_host.RefreshButtons();
}

void RunKeeper::OnScanDone(PathScanner::Batch batch)
{
    --m_scansOut;
    if (m_scanner.Current(batch) && !m_closePending)
        TakeScanned(std::move(batch));
    m_host.ScansChanged();
    m_host.RefreshButtons();
    CloseIfPending();
}

void RunKeeper::TakeScanned(PathScanner::Batch batch)
{
    if (m_startPending) {
        m_pendingBatches.push_back(std::move(batch));
        return;
    }
    // All of the batch joins the run in progress, or none of it does once
    // that run has taken its last file; then it starts the next run.
    FileQueue& queue = m_control.Queue();
    if (m_control.Busy() && queue.Append(batch.files, batch.notes)) {
        m_host.QueueCounted(queue.Count()); // the later lines count the grown queue
        return;
    }
    if (batch.files.empty() && batch.notes.empty() && !batch.startsRun) {
        if (!m_control.Busy() && !m_worker.joinable())
            queue.Clear();
        return;
    }
    StartRunWith({std::move(batch)});
}

// --- Runs -------------------------------------------------------------------

void RunKeeper::StartRunWith(std::vector<PathScanner::Batch> batches)
{
    // The last run is over but its thread is still handing in its last
    // reports: this run starts when that thread's end is handled, so the
    // window thread never waits for it and the two runs' reports never mix.
    if (m_worker.joinable()) {
        m_startPending = true;
        m_pendingBatches = std::move(batches);
        return;
    }
    FileQueue& queue = m_control.Queue();
    queue.Clear();
    for (const PathScanner::Batch& batch : batches)
        queue.Append(batch.files, batch.notes);
    StartRun();
}

void RunKeeper::StartRun()
{
    m_host.QueueCounted(m_control.Queue().Count());
    m_control.Start();
    m_viewTimer.start();
    IRunView& view = m_host.RunView();
    m_worker = std::thread([this, &view, settings = m_settings] {
        TestRunThread(m_control, view, settings);
        QMetaObject::invokeMethod(this, &RunKeeper::OnWorkerEnded, Qt::QueuedConnection);
    });
}

void RunKeeper::OnWorkerEnded()
{
    if (!m_worker.joinable())
        return; // joined already by End
    m_worker.join();
    m_viewTimer.stop();
    DrainView();
    m_host.RunThreadEnded();
    if (m_closePending) {
        m_startPending = false;
        m_pendingBatches.clear();
        CloseIfPending();
        return;
    }
    if (m_startPending) {
        m_startPending = false;
        StartRunWith(std::exchange(m_pendingBatches, {}));
    }
}

void RunKeeper::CloseIfPending()
{
    if (!m_closePending || m_worker.joinable() || Scanning())
        return;
    m_closePending = false;
    m_host.Close();
}

void RunKeeper::TogglePause()
{
    if (m_control.Paused())
        m_control.Continue();
    else
        m_control.Pause();
    m_host.RefreshButtons();
}

void RunKeeper::Cancel()
{
    if (RunBusy()) {
        // Stops the run and everything dropped on it before, a run still
        // waiting to start and scans still going included; a drop after
        // this starts a new run. Their batches still come back, so the keeper
        // knows when the scan's thread has let go of the folders; they are
        // dropped then.
        m_control.Cancel();
        m_scanner.StopAll();
        m_startPending = false;
        m_pendingBatches.clear();
        m_host.RefreshButtons();
        return;
    }
    // A scan that was to start a run: it adds nothing and starts nothing.
    if (Scanning()) {
        m_scanner.StopAll();
        return;
    }
    // The run is over, but its thread may still be delivering its last
    // reports: the window closes once that thread has ended.
    if (m_worker.joinable()) {
        m_closePending = true;
        return;
    }
    m_host.Close();
}

bool RunKeeper::DeferClose()
{
    // Closing the window while it only scans closes it, once the scan has
    // stopped at its next entry.
    if (Scanning() && !RunBusy()) {
        m_scanner.StopAll();
        m_closePending = true;
        return true;
    }
    return false;
}

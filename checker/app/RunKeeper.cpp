#include "RunKeeper.h"

#include "run/RunThread.h"

#include <QtGlobal>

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
    // Its queued end finds the thread joined and does nothing more: nothing
    // waits to start or to close after this.
    m_pendingBatches.clear();
    m_pendingNotes.clear();
    if (m_state != State::Idle)
        Move(State::Idle);
}

void RunKeeper::Move(State to)
{
    using enum State;
    const State from = m_state;
    bool legal = false;
    switch (from) {
    case Idle:
        legal = to == Running; // a start
        break;
    case Running:
        // The thread ended; files came, or the close was asked for, while it
        // was ending.
        legal = to == Idle || to == StartPending || to == Closing;
        break;
    case StartPending:
        // The thread ended and the waiting run starts next; or a cancel
        // dropped the waiting files, and the old thread still ends.
        legal = to == Idle || to == Running;
        break;
    case Closing:
        legal = to == Idle; // closed, or ended by the owner
        break;
    }
    // A wrong move would start a second thread over a live one, or close the
    // window on a run: better to stop here, in every build.
    if (!legal)
        qFatal("RunKeeper: no move from state %d to %d", static_cast<int>(from), static_cast<int>(to));
    m_state = to;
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
    if (m_scanner.Current(batch) && m_state != State::Closing)
        TakeScanned(std::move(batch));
    m_host.ScansChanged();
    m_host.RefreshButtons();
    CloseIfPending();
}

void RunKeeper::TakeScanned(PathScanner::Batch batch)
{
    if (m_state == State::StartPending) {
        m_pendingBatches.push_back(std::move(batch));
        return;
    }
    // All of the batch joins the run in progress, or none of it does once
    // that run has taken its last file; then it starts the next run.
    FileQueue& queue = m_control.Queue();
    if (m_control.Busy() && queue.Append(batch.files, batch.notes, batch.keys)) {
        m_host.QueueCounted(queue.Count()); // the later lines count the grown queue
        return;
    }
    // Nothing to check: no run starts, and the log says what was seen.
    if (batch.files.empty() && !batch.startsRun) {
        if (m_state == State::Idle)
            queue.Clear();
        if (m_worker.joinable())
            m_pendingNotes.insert(m_pendingNotes.end(), batch.notes.begin(), batch.notes.end());
        else if (!batch.notes.empty())
            m_host.ShowNotes(batch.notes);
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
    if (m_state == State::Running) {
        Move(State::StartPending);
        m_pendingBatches = std::move(batches);
        return;
    }
    FileQueue& queue = m_control.Queue();
    queue.Clear();
    for (const PathScanner::Batch& batch : batches)
        queue.Append(batch.files, batch.notes, batch.keys);
    StartRun();
}

void RunKeeper::StartRun()
{
    m_host.QueueCounted(m_control.Queue().Count());
    Move(State::Running);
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
    std::vector<std::string> notes = std::exchange(m_pendingNotes, {});
    switch (m_state) {
    case State::Closing:
        CloseIfPending();
        return;
    case State::StartPending: {
        // The notes lead the next run's log, which would clear them.
        std::vector<PathScanner::Batch> batches = std::exchange(m_pendingBatches, {});
        if (!notes.empty()) {
            PathScanner::Batch noted;
            noted.notes = std::move(notes);
            batches.insert(batches.begin(), std::move(noted));
        }
        Move(State::Idle);
        StartRunWith(std::move(batches));
        return;
    }
    case State::Running:
        Move(State::Idle);
        if (!notes.empty())
            m_host.ShowNotes(notes);
        return;
    case State::Idle:
        break; // never with a thread to join
    }
}

void RunKeeper::CloseIfPending()
{
    if (m_state != State::Closing || m_worker.joinable() || Scanning())
        return;
    Move(State::Idle);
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
        if (m_state == State::StartPending) {
            Move(State::Running);
            m_pendingBatches.clear();
        }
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
        if (m_state != State::Closing)
            Move(State::Closing);
        return;
    }
    m_host.Close();
}

#pragma once

#include "PathScanner.h"

#include "run/RunControl.h"
#include "run/RunSettings.h"
#include "run/RunViewBridge.h"

#include <QObject>
#include <QTimer>

#include <cstddef>
#include <thread>
#include <vector>

// The window's runs and scans, without the window: which run is in progress,
// the thread it runs on, a start that waits for the last run's thread to end,
// a close that waits for a run or a scan to let go, and the scans that feed
// the queue. Lives on the window thread; the run's and the scan's threads
// reach it only through queued calls.
class RunKeeper final : public QObject {
    Q_OBJECT

public:
    // What the keeper asks of its window, on the window thread. The bridge
    // applies a run's reports through the sink's calls.
    class IHost : public RunViewBridge::ISink {
    public:
        // Where a run reports: normally the keeper's Bridge().
        virtual IRunView& RunView() = 0;
        // A run starts, or its queue grew, to this count.
        virtual void QueueCounted(size_t count) = 0;
        // A scan was asked for, or one came back.
        virtual void ScansChanged() = 0;
        // A run's thread has ended and everything it reported is shown.
        virtual void RunThreadEnded() = 0;
        // Closes the window now.
        virtual void Close() = 0;

    protected:
        ~IHost() = default;
    };

    // `settings` are read at each run's start; `viewIntervalMs` is how often
    // the window takes a run's reports.
    RunKeeper(IHost& host, const RunSettings& settings, int viewIntervalMs);
    ~RunKeeper() override;
    RunKeeper(const RunKeeper&) = delete;
    RunKeeper& operator=(const RunKeeper&) = delete;

    const RunControl& Control() const { return m_control; }
    IRunView& Bridge() { return m_bridge; }
    // Paths given are still being scanned, off the window's thread.
    bool Scanning() const { return m_scansOut > 0; }
    // A run is in progress, or one waits to start once the last run's thread
    // has ended.
    bool RunBusy() const { return m_control.Busy() || m_startPending; }
    bool Paused() const { return m_control.Paused(); }
    // A close waits for a run's thread or a stopped scan.
    bool ClosePending() const { return m_closePending; }
    // Files found so far by the scan in hand.
    size_t Found() const { return m_scanner.Found(); }
    // Before the first scan; tests hold a scan there.
    void SetScanProbe(IScanProbe* probe) { m_scanner.SetProbe(probe); }

    // What the scan finds joins the run in progress or starts one, when it
    // comes back.
    void Scan(PathScanner::Request request);
    // Cancel would close the window: nothing runs and nothing is scanned.
    bool CancelCloses() const { return !RunBusy() && !Scanning(); }
    // Start's second face, while a run is busy.
    void TogglePause();
    // Cancel's every face: stops a run and what waits to join it, or a scan,
    // or closes the window, at once or once the last run's thread has ended.
    void Cancel();
    // The window's close button: true when the close is to wait, because
    // the window only scans and the scan is stopping. In a run, closing
    // cancels as Cancel does.
    bool DeferClose();
    // Cancels a run and a scan still going and waits for their threads;
    // for owners that destroy the window in mid-run.
    void End();
    // Applies what the run has reported so far.
    void DrainView() { m_bridge.Drain(m_host); }

private:
    void OnScanDone(PathScanner::Batch batch);
    void TakeScanned(PathScanner::Batch batch);
    void StartRunWith(std::vector<PathScanner::Batch> batches);
    void StartRun();
    void OnWorkerEnded();
    void CloseIfPending();

    IHost& m_host;
    const RunSettings& m_settings;
    RunControl m_control; // the file queue, the flags and the pause gate
    RunViewBridge m_bridge;
    QTimer m_viewTimer;

    std::thread m_worker; // the last run's thread, until its end has been handled
    // Close came while the last run's thread or a stopped scan was still
    // finishing: the window closes once they are done.
    bool m_closePending = false;
    // Files dropped, or a folder started, after the last run was over but
    // before its thread had ended: they start the next run once it has.
    bool m_startPending = false;
    std::vector<PathScanner::Batch> m_pendingBatches;
    int m_scansOut = 0; // scans asked for whose batches have not come back yet

    // Last, so that it is the first to go: its thread calls back into the keeper.
    PathScanner m_scanner;
};

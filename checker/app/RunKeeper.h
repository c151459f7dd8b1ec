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
// reach it only through queued calls. The keeper alone starts a run's
// thread, cancels it and joins it.
class RunKeeper final : public QObject {
    Q_OBJECT

public:
    // Where the window's run is, as the window thread knows it. Only Move
    // changes it, and only along the transitions it allows.
    //
    // Two facts stay outside it, each with one owner: whether the run still
    // counts as busy, which the run's thread itself clears at its end
    // (RunControl::Busy), so in Running the thread may be busy or only
    // handing in its last reports; and pause, which is the gate the workers
    // wait at, outlives a run (a pause given while a start waits holds that
    // run from its start) and is lifted by Cancel. Scans are a count beside
    // the state: any number may be out in every state, drops during a run
    // included, and only a close waits for them.
    enum class State {
        Idle,         // no run's thread
        Running,      // a run's thread, busy or ending
        StartPending, // a run's thread ending, the next run's files waiting for its end
        Closing,      // the window closes once the run's thread and the scans are done
    };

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
        // Lines for the log of a window with no run: paths given that
        // yielded no file, and started none.
        virtual void ShowNotes(const std::vector<std::string>& notes) = 0;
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
    bool RunBusy() const { return m_control.Busy() || m_state == State::StartPending; }
    bool Paused() const { return m_control.Paused(); }
    // A close waits for a run's thread or a stopped scan.
    bool ClosePending() const { return m_state == State::Closing; }
    State CurrentState() const { return m_state; }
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
    // Cancel's every face, the window's close command's too: stops a run and
    // what waits to join it, or a scan, and the window stays with its log;
    // or, with nothing to stop, closes the window, at once or once the last
    // run's thread has ended.
    void Cancel();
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
    void Move(State to);

    IHost& m_host;
    const RunSettings& m_settings;
    RunControl m_control; // the file queue, the flags and the pause gate
    RunViewBridge m_bridge;
    QTimer m_viewTimer;

    State m_state = State::Idle;
    std::thread m_worker; // joinable in Running and StartPending, and in Closing until the thread's end is handled
    // StartPending: the files dropped, or the folder started, after the last
    // run was over but before its thread had ended.
    std::vector<PathScanner::Batch> m_pendingBatches;
    // Running, while the last run's thread hands in its last reports: the
    // notes of paths that yielded no file, shown after the run's last line.
    std::vector<std::string> m_pendingNotes;
    int m_scansOut = 0; // scans asked for whose batches have not come back yet

    // Last, so that it is the first to go: its thread calls back into the keeper.
    PathScanner m_scanner;
};

#pragma once

#include "FileQueue.h"
#include "ManualResetEvent.h"
#include "check/ReadGate.h"

#include <atomic>

// Where a run is paused, continued and cancelled: what the window thread (or
// the console checker's main thread), the run's thread and its workers share.
// Every operation is safe from any thread, but none from a signal handler:
// the pause gate takes a lock.
class RunControl : public IReadGate {
public:
    // The queue a run takes its files from; whoever holds the control may
    // append to it.
    FileQueue& Queue() { return m_queue; }
    const FileQueue& Queue() const { return m_queue; }

    // A run may begin: its files are taken until Cancel, and it counts as
    // busy until its thread calls RunEnded. A pause left over holds it from
    // its start.
    void Start()
    {
        m_keepRunning.store(true);
        RunBegun();
    }
    // The thread that runs the run, around it: busy in between. The console
    // checker runs it on its main thread, which calls Start for RunBegun.
    void RunBegun() { m_busy.store(true); }
    void RunEnded() { m_busy.store(false); }

    void Pause() { m_pauseGate.Reset(); }
    void Continue() { m_pauseGate.Set(); }
    // Files in hand stop after their current frame or read, no file is
    // started after them, and nothing appended from now on joins the run. The
    // flag goes before the gate, so a worker woken there finds it cleared.
    void Cancel()
    {
        m_keepRunning.store(false);
        m_queue.Close();
        m_pauseGate.Set();
    }

    // A run is in progress: from Start until its thread has ended it.
    bool Busy() const { return m_busy.load(); }
    bool Paused() const { return !m_pauseGate.IsSet(); }
    // The run may go on: started and not cancelled since.
    bool Running() const { return m_keepRunning.load(std::memory_order_relaxed); }

    // For the workers: waits while the run is paused.
    void PassPauseGate() { m_pauseGate.Wait(); }
    // The next file of the run, as FileQueue::TryTake and AwaitMore, ended by Cancel.
    FileQueue::Take TryTake(FileQueue::Entry& entry) { return m_queue.TryTake(m_keepRunning, entry); }
    FileQueue::Take AwaitMore(FileQueue::Entry& entry) { return m_queue.AwaitMore(m_keepRunning, entry); }

    // The stream check asks before each read from a file, so that pause holds
    // and cancel stops even inside one long search of the library. Any number
    // of workers may ask at once.
    bool MayRead() override
    {
        if (!Running())
            return false;
        m_pauseGate.Wait();
        return Running();
    }

private:
    FileQueue m_queue;
    std::atomic<bool> m_keepRunning{false};
    std::atomic<bool> m_busy{false};
    ManualResetEvent m_pauseGate{true}; // set while running, reset while paused
};

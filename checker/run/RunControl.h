#pragma once

#include "FileQueue.h"
#include "ManualResetEvent.h"
#include "check/ReadGate.h"

#include <atomic>

// What the window thread and a run's workers share. Each flag has one writer
// at a time and is read without a lock.
struct RunControl : IReadGate {
    FileQueue m_fileList;
    std::atomic<bool> m_bKeepRunning{false}; // the current run may go on; cleared by Cancel
    std::atomic<bool> m_bBusy{false};        // a run is in progress
    ManualResetEvent m_hPauseEvent{true};    // the pause gate: set while running, reset while paused

    // Files in hand stop after their current frame or read, no file is
    // started after them, and nothing appended from now on joins the run. The
    // flag goes before the gate, so a worker woken there finds it cleared.
    void Cancel()
    {
        m_bKeepRunning = false;
        m_fileList.Close();
        m_hPauseEvent.Set();
    }

    // The stream check asks before each read from a file, so that pause holds
    // and cancel stops even inside one long search of the library. Any number
    // of workers may ask at once.
    bool MayRead() override
    {
        if (!m_bKeepRunning.load(std::memory_order_relaxed))
            return false;
        m_hPauseEvent.Wait();
        return m_bKeepRunning.load(std::memory_order_relaxed);
    }
};

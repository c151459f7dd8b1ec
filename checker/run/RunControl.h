#pragma once

#include "FileQueue.h"
#include "ManualResetEvent.h"
#include "check/ReadGate.h"

#include <atomic>

// What the window thread and a run's worker share. Each flag has one writer at
// a time and is read without a lock. Cancel clears m_bKeepRunning before it
// sets the pause gate, so a worker woken at the gate finds the flag cleared.
struct RunControl : IReadGate {
    FileQueue m_fileList;
    std::atomic<bool> m_bKeepRunning{false}; // the current run may go on; cleared by Cancel
    std::atomic<bool> m_bBusy{false};        // a run is in progress
    ManualResetEvent m_hPauseEvent{true};    // the pause gate: set while running, reset while paused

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

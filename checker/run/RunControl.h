#pragma once

#include "FileQueue.h"
#include "ManualResetEvent.h"

#include <atomic>

// What the window thread and a run's worker share. Each flag has one writer at
// a time and is read without a lock.
struct RunControl {
    FileQueue m_fileList;
    std::atomic<bool> m_bKeepRunning{false}; // the current run may go on; cleared by Cancel
    std::atomic<bool> m_bBusy{false};        // a run is in progress
    ManualResetEvent m_hPauseEvent{true};    // the pause gate: set while running, reset while paused
};

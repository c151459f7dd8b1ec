#pragma once

#include "run/RunControl.h"
#include "run/TestRun.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Tests a fixed list of paths on several workers at once and hands each file's
// verdict back on the calling thread in list order, as soon as it and every file
// before it are judged, so the output is the same for any number of workers.
class OrderedRun {
public:
    struct Result {
        size_t index = 0; // 1-based
        FileOutcome outcome = FileOutcome::Stopped;
        std::string verdict;          // "OK" (or "OK_UNVERIFIED"), the error text, or empty when stopped
        bool positionUnknown = false; // the worker's decoder had parsed no frame at the error
        bool decoderPrimed = false;   // after this file, the decoder has parsed a frame
        int64_t samplesDecoded = 0;   // samples per channel the decoder delivered for this file
        // Where the verdict's error text places the error: samples per channel
        // decoded before it, at sampleRate. Empty when the text names no place.
        std::optional<int64_t> errorSample;
        uint32_t sampleRate = 0;

        // The error's place in seconds, to the millisecond, rounded down as the text's is.
        std::optional<double> ErrorSeconds() const;
    };

    class Listener {
    public:
        virtual void FileJudged(const Result& result) = 0;
        // Called about every tick while the calling thread waits, for progress displays.
        virtual void Tick() { }

    protected:
        ~Listener() = default;
    };

    // What a worker is doing now; read by a display without a lock.
    struct WorkerState {
        std::atomic<size_t> index{0}; // 1-based index of the file in hand, 0 for none
        std::atomic<int64_t> total{0};
        std::atomic<int64_t> done{0};
    };

    // `strict` checks each file against the FLAC format too (CStreamCheck::SetStrict).
    OrderedRun(std::vector<std::string> paths, unsigned jobs, RunControl& control, bool strict = false);

    // Runs to the end, or until the control's m_bKeepRunning is cleared: files
    // in hand then stop after their current frame and the rest are not started.
    // Returns the number of files started. The workers take none of the signals
    // a user stops a run with (SIGINT, SIGTERM, SIGHUP): those reach the caller.
    size_t Run(Listener& listener, int tickMilliseconds = 100);

    const std::vector<std::string>& Paths() const { return m_paths; }
    const std::vector<WorkerState>& Workers() const { return m_workers; }
    size_t Judged() const { return m_judged.load(std::memory_order_relaxed); }

private:
    void Work(WorkerState& state);

    std::vector<std::string> m_paths;
    RunControl& m_control;
    const bool m_strict;
    std::vector<WorkerState> m_workers;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_judged{0};

    std::mutex m_mutex;
    std::condition_variable m_resultReady;
    std::vector<Result> m_results; // by position in m_paths
    std::vector<bool> m_ready;
    size_t m_finishedWorkers = 0;
};

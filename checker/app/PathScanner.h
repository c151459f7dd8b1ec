#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A point in a scan where a test acts from the scan's thread, as a click
// would land there. The program sets none.
class IScanProbe {
public:
    // Before each folder entry and each given path, with the files found so
    // far by the scan in hand.
    virtual void ScanStep(size_t found) = 0;

protected:
    ~IScanProbe() = default;
};

// Turns the paths the user gave into queue entries on a thread of its own, so
// that a slow or huge tree never stalls the window. Scans run one after the
// other in the order asked, so drops keep their order however their scans
// overlap.
class PathScanner {
public:
    struct Request {
        std::vector<std::string> paths;
        bool foldersOnly = false; // the folder box: each path is a folder to scan
        bool startsRun = false;   // a run starts even when nothing is found
    };
    struct Batch {
        std::vector<std::string> files; // in scan order
        std::vector<std::string> keys;  // beside files: each one's resolved path, by which the run queues it once
        // The log's lines for paths that could not be looked at, in the
        // console checker's words, and, unless the scan starts a run, for
        // paths that held no FLAC file.
        std::vector<std::string> notes;
        bool startsRun = false;
        uint64_t generation = 0;
    };
    // Called on the scan thread when a scan is over, stopped or not.
    using Done = std::function<void(Batch batch)>;

    explicit PathScanner(Done done);
    // Stops what is in hand and waits for the thread: a scan stops at its
    // next entry.
    ~PathScanner();
    PathScanner(const PathScanner&) = delete;
    PathScanner& operator=(const PathScanner&) = delete;

    // Before the first scan.
    void SetProbe(IScanProbe* probe) { m_probe = probe; }
    void Scan(Request request);
    // Every scan asked for so far stops at its next entry; their batches
    // are no longer Current.
    void StopAll();
    // Whether no StopAll came since the batch's scan was asked for: it holds
    // all that was asked. On the thread that calls StopAll.
    bool Current(const Batch& batch) const { return batch.generation == m_generation.load(); }
    // Stops everything and waits for the thread; scans not begun are dropped
    // unreported.
    void End();
    // Files found so far by the scan in hand; read at the window's pace.
    size_t Found() const { return m_found.load(std::memory_order_relaxed); }

private:
    struct Job {
        Request request;
        uint64_t generation;
    };
    void Loop();
    void Run(const Job& job, Batch& batch);

    Done m_done;
    IScanProbe* m_probe = nullptr;
    std::atomic<uint64_t> m_generation{0}; // bumped by StopAll: older jobs are stopped
    std::atomic<size_t> m_found{0};

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_quit = false;
    std::thread m_thread; // started with the first scan
};

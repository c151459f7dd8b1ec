#pragma once

#include "OneFileCheck.h"
#include "RunControl.h"
#include "RunSettings.h"
#include "check/FileFacts.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CStreamCheck;

// Tests the control's file queue on several workers at once, the queue growing
// as it may, and reports each file on the calling thread in queue order, as
// soon as it and every file before it are judged: the report is the same for
// any number of workers. The window's run and the console checker both run on
// it.
class OrderedRun {
public:
    struct Result {
        size_t index = 0; // 1-based
        size_t count = 0; // the queue's count when the log came to the file
        std::string path;
        FileOutcome outcome = FileOutcome::Stopped;
        std::string verdict;                  // "OK" (or "OK_UNVERIFIED"), the error text, or empty when stopped
        FileFacts facts;                      // as the worker's check handed them over
        bool md5Verified = false;             // the decoded audio matched the signature
        FileProof proof = FileProof::Decoded; // what a pass rests on (RunSettings::unchanged)
        int64_t provenAt = 0;                 // for a pass not decoded: the date of the check it rests on

        // Fails a file for a reason outside its decoding: the text stands
        // alone, in no place of the audio.
        void Fail(std::string text);
        // The error's place in seconds, to the millisecond, rounded down as the text's is.
        std::optional<double> ErrorSeconds() const;
    };

    // Told on the thread that calls Run, in queue order, file by file:
    // FileReached, then FileOpened if the file could be opened, then FileJudged.
    class Listener {
    public:
        // The report has come to this file: every file before it is reported,
        // and a worker has it in hand. `count` is the queue's count when one
        // worker testing the queue in order would have come to it: when the
        // file was taken, or when the file before it was judged, whichever
        // came later.
        virtual void FileReached(size_t /*index*/, size_t /*count*/, const std::string& /*path*/) { }
        // The file reached last is open and states this many samples.
        virtual void FileOpened(int64_t /*totalSamples*/) { }
        // The file's verdict. The listener has the last word on it before it
        // counts: it may fail a file that passed, for a reason of its own.
        virtual void FileJudged(Result& result) = 0;
        // Before the run waits for its workers, and about every tick while it waits.
        virtual void Tick() { }

    protected:
        ~Listener() = default;
    };

    // The file the report waits for: the oldest in hand. Index 0 when there is none.
    struct InHand {
        size_t index = 0;
        int64_t total = 0; // 0 until it is open
        int64_t done = 0;
    };

    // How far the run has come in bytes and audio, over the files judged and
    // those in hand.
    struct Throughput {
        uint64_t bytesRead = 0;
        double audioSeconds = 0;  // audio decoded, at each file's sample rate
        size_t filesOpened = 0;   // files whose opening was tried, in vain too
        uint64_t bytesOpened = 0; // their sizes when they were opened
    };

    OrderedRun(RunControl& control, const RunSettings& settings);
    ~OrderedRun();
    OrderedRun(const OrderedRun&) = delete;
    OrderedRun& operator=(const OrderedRun&) = delete;

    // Runs until the run is over: the queue has no entry left and no worker
    // has a file in hand, or the control is cancelled: files in hand then stop
    // after their current frame or read and no other file is started. Returns
    // the number of files started, which are the head of the queue; each of
    // them has been reported. The workers take none of the signals a user stops
    // a run with (SIGINT, SIGTERM, SIGHUP): those reach the caller.
    size_t Run(Listener& listener);

    size_t Judged() const { return m_judged.load(std::memory_order_relaxed); }
    InHand WaitedFor() const;
    Throughput Done() const;
    // The indexes of the files reported failed so far, in queue order: the
    // one count of failures every summary shows. On the thread that calls
    // Run, from its listener or after it.
    const std::vector<size_t>& Failed() const { return m_failed; }

private:
    // A file taken by a worker and not yet reported.
    struct InFlight {
        bool taken = false;
        bool reached = false;
        bool opened = false;
        bool openedTold = false;
        bool judged = false;
        size_t worker = 0;
        int64_t total = 0;
        // The queue's count when the log comes to the file: when it was taken,
        // or when the file before it was judged, whichever came later.
        size_t count = 0;
        Result result;
    };
    // A worker's progress in its current file: its only write per frame.
    struct alignas(64) WorkerSlot {
        std::atomic<int64_t> done{0};
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint32_t> sampleRate{0}; // set at the file's first frame
    };
    class WorkerProgress;

    std::unique_ptr<CStreamCheck> NewCheck() const;
    // A worker's loop, and its jobs for each file in turn.
    void Work(size_t worker);
    bool TakeNext(FileQueue::Entry& entry, bool& inHand);
    void MarkTaken(size_t worker, const FileQueue::Entry& entry);
    bool CoreToSpare(const FileQueue::Entry& entry) const;
    Result CheckOne(CStreamCheck& check, const FileQueue::Entry& entry, WorkerProgress& progress) const;
    void HandIn(size_t worker, const FileQueue::Entry& entry, Result judged);
    InFlight& FileLocked(size_t index);
    void NewsLocked(size_t index);
    void Report(Listener& listener, std::unique_lock<std::mutex>& lock, bool& primed);

    RunControl& m_control;
    const RunSettings m_settings;
    std::vector<WorkerSlot> m_slots;
    std::atomic<size_t> m_judged{0};
    // Workers with a file in hand or about to take the next one: a worker
    // leaves the count only when it finds the queue without a file for it.
    std::atomic<unsigned> m_inHand{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_newsReady;
    bool m_news = false;          // something the report waits for has happened
    std::deque<InFlight> m_files; // from index m_reported + 1 on
    size_t m_reported = 0;
    size_t m_finishedWorkers = 0;

    // The files judged, and the sizes of the files opened; the files in hand
    // are in their workers' slots until their verdicts move them here.
    Throughput m_throughput;

    std::vector<size_t> m_failed; // the report's thread only
};

#include "OrderedRun.h"

#include "check/StreamCheck.h"

#include <signal.h>

#include <algorithm>
#include <thread>
#include <utility>

// What TestFile reports while a worker tests a file: the opening, once, to the
// report; each frame only to the worker's own slot, where the report reads it
// when it looks.
class OrderedRun::WorkerProgress final : public IFileProgress {
public:
    WorkerProgress(OrderedRun& run, size_t worker)
        : m_run(run)
        , m_worker(worker)
    {
    }

    void Begin(size_t index, const CStreamCheck& check)
    {
        m_index = index;
        m_check = &check;
        m_run.m_slots[m_worker].done.store(0, std::memory_order_relaxed);
    }

    void FileOpened(int64_t totalSamples) override
    {
        std::lock_guard lock(m_run.m_mutex);
        InFlight& file = m_run.FileLocked(m_index);
        file.opened = true;
        file.total = totalSamples;
        ++m_run.m_throughput.filesOpened;
        m_run.m_throughput.bytesOpened += m_check->FileSize();
        m_run.NewsLocked(m_index);
    }

    void FrameDone(int64_t samplesDone) override
    {
        WorkerSlot& slot = m_run.m_slots[m_worker];
        slot.done.store(samplesDone, std::memory_order_relaxed);
        slot.bytes.store(m_check->BytesRead(), std::memory_order_relaxed);
        // The decoder's rate is this file's once it has delivered a frame of it.
        if (samplesDone != 0 && slot.sampleRate.load(std::memory_order_relaxed) == 0)
            slot.sampleRate.store(m_check->DecoderSampleRate(), std::memory_order_relaxed);
        if (m_run.m_settings.probe)
            m_run.m_settings.probe->FrameDone(m_index, samplesDone);
    }

private:
    OrderedRun& m_run;
    const size_t m_worker;
    size_t m_index = 0;
    const CStreamCheck* m_check = nullptr;
};

OrderedRun::OrderedRun(RunControl& control, const RunSettings& settings)
    : m_control(control)
    , m_settings(settings)
    , m_slots(std::max(1u, settings.workers))
{
}

OrderedRun::~OrderedRun() = default;

std::unique_ptr<CStreamCheck> OrderedRun::NewCheck() const
{
    // Every worker's check is made here, from the run's settings.
    auto check = std::make_unique<CStreamCheck>();
    check->SetStrict(m_settings.strict);
    check->SetHashBytes(m_settings.hashFiles);
    return check;
}

OrderedRun::InFlight& OrderedRun::FileLocked(size_t index)
{
    // Files are taken in queue order and reported in it, so the ones in
    // flight are a stretch of the queue; a file is never reported before it
    // is judged, so its place is still here.
    const size_t place = index - m_reported - 1;
    if (place >= m_files.size())
        m_files.resize(place + 1);
    return m_files[place];
}

void OrderedRun::NewsLocked(size_t index)
{
    // Only the file the report waits for can move it on.
    if (index == m_reported + 1) {
        m_news = true;
        m_newsReady.notify_one();
    }
}

void OrderedRun::Work(size_t worker)
{
    // Made for the first file: a worker that never gets one costs no decoder.
    std::unique_ptr<CStreamCheck> check;
    WorkerProgress progress(*this, worker);
    FileQueue::Entry entry;
    bool inHand = false;
    while (TakeNext(entry, inHand)) {
        if (!check)
            check = NewCheck();
        progress.Begin(entry.index, *check);
        MarkTaken(worker, entry);
        check->SetMd5Beside(CoreToSpare(entry));
        Result judged = CheckOne(*check, entry, progress);
        HandIn(worker, entry, std::move(judged));
    }
    if (inHand)
        m_inHand.fetch_sub(1);
    std::lock_guard lock(m_mutex);
    ++m_finishedWorkers;
    m_news = true;
    m_newsReady.notify_one();
}

bool OrderedRun::TakeNext(FileQueue::Entry& entry, bool& inHand)
{
    if (m_settings.startBy && std::chrono::steady_clock::now() >= *m_settings.startBy) {
        if (std::exchange(inHand, false))
            m_inHand.fetch_sub(1);
        return false;
    }
    FileQueue::Take took = m_control.TryTake(entry);
    if (took == FileQueue::Take::Drained) {
        if (std::exchange(inHand, false))
            m_inHand.fetch_sub(1);
        if (m_settings.probe)
            m_settings.probe->QueueDrained();
        took = m_control.AwaitMore(entry);
    }
    if (took != FileQueue::Take::Taken)
        return false;
    if (!std::exchange(inHand, true))
        m_inHand.fetch_add(1);
    return true;
}

void OrderedRun::MarkTaken(size_t worker, const FileQueue::Entry& entry)
{
    std::lock_guard lock(m_mutex);
    InFlight& file = FileLocked(entry.index);
    file.taken = true;
    file.worker = worker;
    file.result.path = entry.path;
    // Taken after the file before it was judged: the log comes to it now.
    if (entry.index - 1 <= m_reported || FileLocked(entry.index - 1).judged)
        file.count = entry.count;
    NewsLocked(entry.index);
}

bool OrderedRun::CoreToSpare(const FileQueue::Entry& entry) const
{
    // MD5 beside the decoder: with fewer files in hand than the run may test
    // at once, a core is to spare for this file's MD5. Files still queued
    // count as in hand: a worker about to take one may not have come to it
    // yet, as at the start of a run.
    const unsigned jobs = m_settings.jobs != 0 ? m_settings.jobs : static_cast<unsigned>(m_slots.size());
    return m_inHand.load() + (m_control.Queue().Count() - entry.index) < jobs;
}

OrderedRun::Result OrderedRun::CheckOne(CStreamCheck& check, const FileQueue::Entry& entry,
                                        WorkerProgress& progress) const
{
    std::optional<IUnchangedFiles::Pass> pass;
    UnchangedTest unchanged;
    BytesProofTest bytes;
    if (m_settings.unchanged) {
        unchanged = [&](const FileIdentity& identity) {
            pass = m_settings.unchanged->UnchangedPass(entry.index, identity);
            return pass.has_value();
        };
        bytes = [&](const FileIdentity& identity) -> std::optional<std::array<uint8_t, 32>> {
            pass = m_settings.unchanged->PassByBytes(entry.index, identity);
            return pass ? pass->sha256 : std::nullopt;
        };
    }
    Result result;
    result.outcome
        = TestFile(check, entry.path, m_control, progress, unchanged, bytes, &result.proof, m_settings.confirmFailures);
    result.facts = check.Facts();
    switch (result.outcome) {
    case FileOutcome::Passed:
        if (result.proof != FileProof::Decoded && pass) {
            // Not decoded: the last check's findings stand for the file.
            result.verdict = pass->verdict;
            result.provenAt = pass->provenAt;
            result.facts.sha256 = pass->sha256;
            result.facts.md5Signature = pass->md5Signature;
            result.md5Verified = pass->md5Verified;
        } else {
            result.verdict = check.PassedText();
            result.md5Verified = result.facts.md5Stated;
        }
        break;
    case FileOutcome::Failed:
        result.verdict = result.facts.error;
        break;
    case FileOutcome::Stopped:
        break;
    }
    // Only a failure has a place in the audio.
    if (result.outcome != FileOutcome::Failed) {
        result.facts.errorSample.reset();
        result.facts.sampleRate = 0;
    }
    return result;
}

void OrderedRun::HandIn(size_t worker, const FileQueue::Entry& entry, Result judged)
{
    const size_t countNow = m_control.Queue().Count();
    std::lock_guard lock(m_mutex);
    // The file after this one, in hand already, is the one the log comes to now.
    if (InFlight& next = FileLocked(entry.index + 1); next.taken && next.count == 0)
        next.count = countNow;
    InFlight& file = FileLocked(entry.index);
    // What the report has set already stays: the path, and the count once
    // the log has come to the file.
    judged.path = std::move(file.result.path);
    judged.count = file.result.count;
    file.result = std::move(judged);
    file.judged = true;
    NewsLocked(entry.index);
    // Moved from the slot to the totals under the lock, so that Done counts
    // the file once, never twice or not at all.
    WorkerSlot& slot = m_slots[worker];
    const uint32_t rate = slot.sampleRate.load(std::memory_order_relaxed);
    if (!file.opened)
        ++m_throughput.filesOpened;
    m_throughput.bytesRead += file.result.facts.bytesRead;
    if (rate != 0)
        m_throughput.audioSeconds += static_cast<double>(file.result.facts.samplesDecoded) / rate;
    slot.bytes.store(0, std::memory_order_relaxed);
    slot.sampleRate.store(0, std::memory_order_relaxed);
    m_judged.fetch_add(1, std::memory_order_relaxed);
}

void OrderedRun::Report(Listener& listener, std::unique_lock<std::mutex>& lock, bool& primed)
{
    // The lock is let go for each call to the listener, which may take its
    // time (a blocked terminal); the workers go on meanwhile. Only this thread
    // removes files, so the front stays the same file across the calls.
    while (!m_files.empty() && m_files.front().taken) {
        const size_t index = m_reported + 1;
        if (!m_files.front().reached) {
            m_files.front().reached = true;
            const std::string path = m_files.front().result.path;
            const size_t count = m_files.front().count;
            m_files.front().result.count = count;
            lock.unlock();
            listener.FileReached(index, count, path);
            lock.lock();
        }
        if (m_files.front().opened && !m_files.front().openedTold) {
            m_files.front().openedTold = true;
            const int64_t total = m_files.front().total;
            lock.unlock();
            listener.FileOpened(total);
            lock.lock();
        }
        if (!m_files.front().judged)
            return;
        Result result = std::move(m_files.front().result);
        m_files.pop_front();
        ++m_reported;
        result.index = index;
        // One decoder testing the files in order knows a sample rate from the
        // first frame any file gave it, and stamps later errors that come
        // before a file's first frame with "@ 0m 0s". A worker's decoder has
        // seen only some of the files before, so the stamp is settled here,
        // in queue order. (A worker takes files in queue order, so a decoder
        // that is primed was primed by an earlier file.)
        if (result.facts.positionUnknown && primed) {
            result.verdict += CStreamCheck::PositionText(0);
            result.facts.errorSample = 0;
        }
        primed = primed || result.facts.decoderPrimed;
        lock.unlock();
        listener.FileJudged(result);
        if (result.outcome == FileOutcome::Failed)
            m_failed.push_back(index);
        lock.lock();
    }
}

size_t OrderedRun::Run(Listener& listener)
{
    m_control.Queue().BeginRun(static_cast<unsigned>(m_slots.size()));

    // Threads start with the mask of their creator: the workers keep these
    // signals blocked, so a handler runs on this thread only, and the second
    // signal that is to end the program cannot be caught by another thread
    // while the first handler runs.
    sigset_t stopSignals;
    sigset_t previous;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stopSignals, signal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    std::vector<std::thread> threads;
    threads.reserve(m_slots.size());
    for (size_t worker = 0; worker < m_slots.size(); ++worker)
        threads.emplace_back([this, worker] { Work(worker); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    bool primed = false;
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_news = false;
            Report(listener, lock, primed);
            // A worker hands in its last verdict before it finishes, so with
            // every worker finished everything has been reported.
            if (m_finishedWorkers == m_slots.size())
                break;
            lock.unlock();
            listener.Tick();
            lock.lock();
            m_newsReady.wait_for(lock, m_settings.tick, [this] { return m_news; });
        }
    }
    for (std::thread& thread : threads)
        thread.join();
    if (m_settings.probe)
        m_settings.probe->RunOver();
    return m_reported;
}

OrderedRun::InHand OrderedRun::WaitedFor() const
{
    std::lock_guard lock(m_mutex);
    if (m_files.empty() || !m_files.front().taken)
        return {};
    const InFlight& file = m_files.front();
    InHand hand;
    hand.index = m_reported + 1;
    if (file.opened)
        hand.total = file.total;
    // Until the verdict is in, the worker is still on this file, so its slot
    // is this file's.
    hand.done
        = file.judged ? file.result.facts.samplesDecoded : m_slots[file.worker].done.load(std::memory_order_relaxed);
    return hand;
}

OrderedRun::Throughput OrderedRun::Done() const
{
    std::lock_guard lock(m_mutex);
    Throughput done = m_throughput;
    for (const WorkerSlot& slot : m_slots) {
        done.bytesRead += slot.bytes.load(std::memory_order_relaxed);
        if (const uint32_t rate = slot.sampleRate.load(std::memory_order_relaxed); rate != 0)
            done.audioSeconds += static_cast<double>(slot.done.load(std::memory_order_relaxed)) / rate;
    }
    return done;
}

void OrderedRun::Result::Fail(std::string text)
{
    outcome = FileOutcome::Failed;
    verdict = std::move(text);
    facts.errorSample.reset();
    md5Verified = false;
}

std::optional<double> OrderedRun::Result::ErrorSeconds() const
{
    if (!facts.errorSample)
        return std::nullopt;
    if (*facts.errorSample == 0 || facts.sampleRate == 0)
        return 0.0;
    return static_cast<double>(*facts.errorSample * 1000 / facts.sampleRate) / 1000.0;
}

#include "OrderedRun.h"

#include "check/StreamCheck.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

class WorkerProgress final : public IFileProgress {
public:
    explicit WorkerProgress(OrderedRun::WorkerState& state)
        : m_state(state)
    {
    }
    void FileOpened(int64_t totalSamples) override { m_state.total.store(totalSamples, std::memory_order_relaxed); }
    void FrameDone(int64_t samplesDone) override { m_state.done.store(samplesDone, std::memory_order_relaxed); }
    void Restart()
    {
        m_state.total.store(0, std::memory_order_relaxed);
        m_state.done.store(0, std::memory_order_relaxed);
    }

private:
    OrderedRun::WorkerState& m_state;
};

} // namespace

OrderedRun::OrderedRun(std::vector<std::string> paths, unsigned jobs, RunControl& control, bool strict)
    : m_paths(std::move(paths))
    , m_control(control)
    , m_strict(strict)
    , m_workers(std::max<size_t>(1, std::min<size_t>(jobs, m_paths.size())))
    , m_results(m_paths.size())
    , m_ready(m_paths.size(), false)
{
}

void OrderedRun::Work(WorkerState& state)
{
    CStreamCheck check;
    check.SetStrict(m_strict);
    WorkerProgress progress(state);
    while (m_control.m_bKeepRunning.load(std::memory_order_relaxed)) {
        const size_t position = m_next.fetch_add(1);
        if (position >= m_paths.size())
            break;
        progress.Restart();
        state.index.store(position + 1, std::memory_order_relaxed);

        Result result;
        result.index = position + 1;
        result.outcome = TestFile(check, m_paths[position], m_control, progress);
        if (result.outcome == FileOutcome::Passed)
            result.verdict = check.PassedText();
        else if (result.outcome == FileOutcome::Failed)
            result.verdict = check.Error();
        result.positionUnknown = check.PositionUnknown();
        result.decoderPrimed = check.DecoderSampleRate() != 0;
        result.samplesDecoded = check.SamplesDone();
        if (result.outcome == FileOutcome::Failed) {
            result.errorSample = check.ErrorSample();
            result.sampleRate = check.ErrorSampleRate();
        }
        state.index.store(0, std::memory_order_relaxed);
        {
            std::lock_guard lock(m_mutex);
            m_results[position] = std::move(result);
            m_ready[position] = true;
        }
        m_judged.fetch_add(1, std::memory_order_relaxed);
        m_resultReady.notify_one();
    }
    {
        std::lock_guard lock(m_mutex);
        ++m_finishedWorkers;
    }
    m_resultReady.notify_one();
}

size_t OrderedRun::Run(Listener& listener, int tickMilliseconds)
{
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
    threads.reserve(m_workers.size());
    for (WorkerState& state : m_workers)
        threads.emplace_back([this, &state] { Work(state); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // One decoder testing the files in order knows a sample rate from the
    // first frame any file gave it, and stamps later errors that come before
    // a file's first frame with "@ 0m 0s". Workers' decoders have each seen
    // fewer files, so the stamp is settled here, in list order.
    bool primed = false;
    size_t reported = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (reported < m_results.size() && m_ready[reported]) {
            Result result = std::move(m_results[reported]);
            ++reported;
            if (result.positionUnknown && primed) {
                result.verdict += CStreamCheck::PositionText(0);
                result.errorSample = 0;
            }
            primed = primed || result.decoderPrimed;
            lock.unlock();
            listener.FileJudged(result);
            lock.lock();
        }
        if (reported == m_results.size() || m_finishedWorkers == m_workers.size())
            break;
        if (!m_resultReady.wait_for(lock, std::chrono::milliseconds(tickMilliseconds),
                                    [&] { return m_ready[reported] || m_finishedWorkers == m_workers.size(); })) {
            lock.unlock();
            listener.Tick();
            lock.lock();
        }
    }
    lock.unlock();
    for (std::thread& thread : threads)
        thread.join();
    // Workers hand out positions in order, so the started files are a prefix.
    return std::min(m_next.load(), m_paths.size());
}

std::optional<double> OrderedRun::Result::ErrorSeconds() const
{
    if (!errorSample)
        return std::nullopt;
    if (*errorSample == 0 || sampleRate == 0)
        return 0.0;
    return static_cast<double>(*errorSample * 1000 / sampleRate) / 1000.0;
}

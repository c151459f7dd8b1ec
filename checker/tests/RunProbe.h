#pragma once

#include "run/RunSettings.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

// Lets a test act at a chosen point of a run from the run's own threads, where
// a user's click or drop would land: after a given frame of a given file, when
// a worker finds the queue drained, or once the run is over. Each action runs
// once. A frame counts as seen only once its action is done, so a test waiting
// for it also sees what the action did.
class RunProbe final : public IRunProbe {
public:
    // After frame `frame` (from 1) of the file at queue index `index`.
    void AtFrame(size_t index, size_t frame, std::function<void()> action)
    {
        std::lock_guard lock(m_mutex);
        m_frameActions[{index, frame}] = std::move(action);
    }
    // The `time`th time (from 1) a worker finds no entry left.
    void AtDrained(size_t time, std::function<void()> action)
    {
        std::lock_guard lock(m_mutex);
        m_drainedAt = time;
        m_drainedAction = std::move(action);
    }
    void AtRunOver(std::function<void()> action)
    {
        std::lock_guard lock(m_mutex);
        m_overAction = std::move(action);
    }

    void WaitForFrames(size_t frames)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_frames >= frames; });
    }
    size_t Frames() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    size_t FramesOf(size_t index) const
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_framesOf.find(index);
        return found == m_framesOf.end() ? 0 : found->second;
    }

    void FrameDone(size_t index, int64_t) override
    {
        std::function<void()> action;
        {
            std::lock_guard lock(m_mutex);
            const auto found = m_frameActions.find({index, m_framesOf[index] + 1});
            if (found != m_frameActions.end()) {
                action = std::move(found->second);
                m_frameActions.erase(found);
            }
        }
        if (action)
            action();
        {
            std::lock_guard lock(m_mutex);
            ++m_framesOf[index];
            ++m_frames;
        }
        m_changed.notify_all();
    }
    void QueueDrained() override
    {
        std::function<void()> action;
        {
            std::lock_guard lock(m_mutex);
            if (++m_drained == m_drainedAt)
                action = std::exchange(m_drainedAction, {});
        }
        if (action)
            action();
    }
    void RunOver() override { Take(m_overAction)(); }

private:
    std::function<void()> Take(std::function<void()>& slot)
    {
        std::lock_guard lock(m_mutex);
        std::function<void()> action = std::exchange(slot, {});
        return action ? action : [] {};
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_frames = 0;
    std::map<size_t, size_t> m_framesOf;
    std::map<std::pair<size_t, size_t>, std::function<void()>> m_frameActions;
    size_t m_drained = 0;
    size_t m_drainedAt = 0;
    std::function<void()> m_drainedAction;
    std::function<void()> m_overAction;
};

// Signalled once, waited for on another thread.
class Signal {
public:
    void Raise()
    {
        {
            std::lock_guard lock(m_mutex);
            m_raised = true;
        }
        m_changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_raised; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;
};

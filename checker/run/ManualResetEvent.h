#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

// An event that stays signalled until reset, as a pause gate needs: every
// waiter passes while it is set, and waits while it is reset.
class ManualResetEvent {
public:
    explicit ManualResetEvent(bool signalled)
        : m_signalled(signalled)
    {
    }

    void Set()
    {
        {
            std::lock_guard lock(m_mutex);
            m_signalled.store(true, std::memory_order_release);
        }
        m_changed.notify_all();
    }

    void Reset()
    {
        std::lock_guard lock(m_mutex);
        m_signalled.store(false, std::memory_order_release);
    }

    // The wait with a zero time-out.
    bool IsSet() const { return m_signalled.load(std::memory_order_acquire); }

    void Wait()
    {
        // The worker passes the gate after every frame: no lock while it is open.
        if (IsSet())
            return;
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return IsSet(); });
    }

private:
    std::atomic<bool> m_signalled;
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

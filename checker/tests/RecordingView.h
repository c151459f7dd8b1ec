#pragma once

#include "run/RunControl.h"
#include "run/RunView.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Records what a run shows, and lets a test act at a given frame from the
// worker's side, where a user's click would land between two frames.
class RecordingView final : public IRunView {
public:
    explicit RecordingView(RunControl& control)
        : m_control(control)
    {
    }

    void ShowLog(std::string_view text) override
    {
        std::lock_guard lock(m_mutex);
        m_log.assign(text);
        ++m_shows;
    }

    void SetProgress(int64_t value, bool setRange) override
    {
        std::function<void()> action;
        const bool frame = !setRange && value != 0;
        {
            std::lock_guard lock(m_mutex);
            m_progress.push_back({value, setRange});
            if (const auto found = m_actions.find(m_frames + 1); frame && found != m_actions.end()) {
                action = std::move(found->second);
                m_actions.erase(found);
            }
        }
        // The frame counts as seen only once its action is done, so a test
        // waiting for it also sees what the action did.
        if (action)
            action();
        if (frame) {
            {
                std::lock_guard lock(m_mutex);
                ++m_frames;
            }
            m_changed.notify_all();
        }
    }

    void UpdateButtons() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_control.m_bBusy)
            m_buttons.push_back("Start/Close");
        else
            m_buttons.push_back(m_control.m_hPauseEvent.IsSet() ? "Pause/Cancel" : "Continue/Cancel");
    }

    // Runs `action` on the worker right after the given frame of the run.
    void AtFrame(size_t frame, std::function<void()> action)
    {
        std::lock_guard lock(m_mutex);
        m_actions[frame] = std::move(action);
    }

    void WaitForFrames(size_t frames)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_frames >= frames; });
    }

    std::string Log() const
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    size_t Frames() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    std::vector<std::string> Buttons() const
    {
        std::lock_guard lock(m_mutex);
        return m_buttons;
    }
    std::vector<std::pair<int64_t, bool>> Progress() const
    {
        std::lock_guard lock(m_mutex);
        return m_progress;
    }

private:
    RunControl& m_control;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_log;
    size_t m_shows = 0;
    size_t m_frames = 0;
    std::vector<std::string> m_buttons;
    std::vector<std::pair<int64_t, bool>> m_progress;
    std::map<size_t, std::function<void()>> m_actions;
};

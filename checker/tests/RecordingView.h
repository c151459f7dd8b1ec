#pragma once

#include "run/RunControl.h"
#include "run/RunView.h"

#include <mutex>
#include <string>
#include <vector>

// Records what a run shows.
class RecordingView final : public IRunView {
public:
    explicit RecordingView(RunControl& control)
        : m_control(control)
    {
    }

    void NewLog() override
    {
        std::lock_guard lock(m_mutex);
        m_log.clear();
    }
    void ShowLog(std::string_view newText) override
    {
        std::lock_guard lock(m_mutex);
        m_log.append(newText);
    }

    void SetProgress(int64_t value, bool setRange) override
    {
        std::lock_guard lock(m_mutex);
        m_progress.push_back({value, setRange});
    }

    void ShowCounts(const RunCounts& counts) override
    {
        std::lock_guard lock(m_mutex);
        m_counts = counts;
    }

    void UpdateButtons() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_control.Busy())
            m_buttons.push_back("Start/Close");
        else
            m_buttons.push_back(m_control.Paused() ? "Continue/Cancel" : "Pause/Cancel");
    }

    // The last counts shown.
    RunCounts Counts() const
    {
        std::lock_guard lock(m_mutex);
        return m_counts;
    }
    std::string Log() const
    {
        std::lock_guard lock(m_mutex);
        return m_log;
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
    std::string m_log;
    std::vector<std::string> m_buttons;
    std::vector<std::pair<int64_t, bool>> m_progress;
    RunCounts m_counts;
};

#pragma once

#include "RunView.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Carries a run's reports to a window. The run's thread leaves each report
// here and never waits for the window; the window's timer calls Drain, which
// applies them on the window thread in the order made. The log travels as the
// pieces the run hands over, and the bar's position as one word that the run
// overwrites and the window reads at its own pace.
class RunViewBridge final : public IRunView {
public:
    // What Drain applies them to: the window's controls.
    class ISink {
    public:
        virtual void ClearLog() = 0;
        // New text of the log, lines separated by LF.
        virtual void AppendLog(std::string_view bytes) = 0;
        // The range becomes 0..maximum and the position 0.
        virtual void SetProgressRange(int maximum) = 0;
        virtual void SetProgressValue(int value) = 0;
        // The run's latest counts.
        virtual void SetCounts(const RunCounts& counts) = 0;
        virtual void RefreshButtons() = 0;

    protected:
        ~ISink() = default;
    };

    // The run's side.
    void NewLog() override;
    void ShowLog(std::string_view newText) override;
    void SetProgress(int64_t value, bool setRange) override;
    void ShowCounts(const RunCounts& counts) override;
    void UpdateButtons() override;

    // The window's side.
    void Drain(ISink& sink);

private:
    struct Op {
        enum Kind { ClearLog, AppendLog, SetRange, Counts, Buttons } kind;
        std::string text;    // AppendLog: the log's new text
        int64_t value = 0;   // SetRange: the file's total samples
        uint32_t serial = 0; // SetRange: which range later positions belong to
        RunCounts counts{};  // Counts
    };

    void Enqueue(Op op);
    void ApplyRange(ISink& sink, int64_t total, uint32_t serial);
    void ApplyProgress(ISink& sink);

    // The run's side only.
    uint32_t m_rangeSerialMade = 0;

    std::mutex m_opsMutex;
    std::vector<Op> m_ops;
    // The latest position, packed with the serial of the range it belongs
    // to, so the window never pairs one file's position with another's range.
    std::atomic<uint64_t> m_progressPacked{0};

    // The window's side only.
    uint32_t m_rangeSerialShown = 0;
    int64_t m_progressTotal = 0;
    int m_progressShift = 0; // ranges beyond int are scaled down by this many bits
    int m_valueShown = 0;
};

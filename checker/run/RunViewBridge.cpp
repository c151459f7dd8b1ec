#include "RunViewBridge.h"

#include <algorithm>
#include <climits>

namespace {

constexpr int kPositionBits = 40;
constexpr uint64_t kPositionMask = (uint64_t{1} << kPositionBits) - 1;
constexpr uint32_t kSerialMask = (uint32_t{1} << (64 - kPositionBits)) - 1;

uint64_t PackProgress(uint32_t serial, int64_t value)
{
    const uint64_t position = value <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(value), kPositionMask);
    return (uint64_t{serial & kSerialMask} << kPositionBits) | position;
}

} // namespace

void RunViewBridge::Enqueue(Op op)
{
    std::lock_guard lock(m_opsMutex);
    m_ops.push_back(std::move(op));
}

void RunViewBridge::NewLog()
{
    Enqueue({Op::ClearLog, {}, 0, 0});
}

void RunViewBridge::ShowLog(std::string_view newText)
{
    if (!newText.empty())
        Enqueue({Op::AppendLog, std::string(newText), 0, 0});
}

void RunViewBridge::SetProgress(int64_t value, bool setRange)
{
    if (setRange) {
        ++m_rangeSerialMade;
        Enqueue({Op::SetRange, {}, value, m_rangeSerialMade});
        m_progressPacked.store(PackProgress(m_rangeSerialMade, 0), std::memory_order_release);
    } else {
        m_progressPacked.store(PackProgress(m_rangeSerialMade, value), std::memory_order_release);
    }
}

void RunViewBridge::ShowCounts(const RunCounts& counts)
{
    Enqueue({Op::Counts, {}, 0, 0, counts});
}

void RunViewBridge::UpdateButtons()
{
    Enqueue({Op::Buttons, {}, 0, 0});
}

void RunViewBridge::Drain(ISink& sink)
{
    std::vector<Op> ops;
    {
        std::lock_guard lock(m_opsMutex);
        ops.swap(m_ops);
    }
    // Nothing is painted before Drain returns, so only what the batch leaves
    // behind matters: the log text since its last clearing, in one piece, and
    // the last range. Over folders of tiny files a batch holds hundreds of
    // files; a control update for each would cost more than testing them.
    bool clear = false;
    std::string text;
    const Op* range = nullptr;
    const Op* counts = nullptr;
    bool buttons = false;
    for (const Op& op : ops) {
        switch (op.kind) {
        case Op::ClearLog:
            clear = true;
            text.clear();
            break;
        case Op::AppendLog:
            text += op.text;
            break;
        case Op::SetRange:
            range = &op;
            break;
        case Op::Counts:
            counts = &op;
            break;
        case Op::Buttons:
            buttons = true;
            break;
        }
    }
    if (clear)
        sink.ClearLog();
    if (!text.empty())
        sink.AppendLog(text);
    if (range)
        ApplyRange(sink, range->value, range->serial);
    ApplyProgress(sink);
    // After the log text, so that a title counting the files never runs
    // ahead of the lines shown.
    if (counts)
        sink.SetCounts(counts->counts);
    if (buttons)
        sink.RefreshButtons();
}

void RunViewBridge::ApplyRange(ISink& sink, int64_t total, uint32_t serial)
{
    m_rangeSerialShown = serial & kSerialMask;
    m_progressTotal = std::max<int64_t>(total, 0);
    m_progressShift = 0;
    while ((m_progressTotal >> m_progressShift) > INT_MAX)
        ++m_progressShift;
    // A range of 0..0 would make a bar an animated busy indicator.
    sink.SetProgressRange(std::max(1, static_cast<int>(m_progressTotal >> m_progressShift)));
    m_valueShown = 0;
}

void RunViewBridge::ApplyProgress(ISink& sink)
{
    const uint64_t packed = m_progressPacked.load(std::memory_order_acquire);
    if ((packed >> kPositionBits) != m_rangeSerialShown)
        return;
    const int64_t position = std::min(static_cast<int64_t>(packed & kPositionMask), m_progressTotal);
    const int value = static_cast<int>(position >> m_progressShift);
    if (value != m_valueShown) {
        m_valueShown = value;
        sink.SetProgressValue(value);
    }
}

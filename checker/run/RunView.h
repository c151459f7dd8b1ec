#pragma once

#include <cstdint>
#include <string_view>

// How a run shows its state. Calls come from the worker thread, in order.
class IRunView {
public:
    // The whole log text. Within a run it only grows, so a view may take just
    // the new tail; an empty text starts a new log. The text lives only during
    // the call (the run goes on changing it and frees it at its end): a view
    // that keeps any of it copies it.
    virtual void ShowLog(std::string_view text) = 0;
    // setRange: the range becomes 0..value and the position 0; otherwise the
    // position becomes value. Called after every frame, so it must be cheap.
    virtual void SetProgress(int64_t value, bool setRange) = 0;
    virtual void UpdateButtons() = 0;

protected:
    ~IRunView() = default;
};

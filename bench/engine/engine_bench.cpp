// Runs the checking engine's worker over the given files with a view that
// shows nothing, and prints the log text: what the engine costs by itself.
// With --check [--strict], the stream check alone, plain or strict, judges
// each file and prints its verdict: the two modes on equal terms.
#include "check/StreamCheck.h"
#include "run/RunThread.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

class SilentView final : public IRunView {
public:
    void NewLog() override { m_last.clear(); }
    void ShowLog(std::string_view newText) override { m_last.append(newText); }
    void SetProgress(int64_t, bool) override { }
    void ShowCounts(const RunCounts&) override { }
    void UpdateButtons() override { }
    std::string m_last;
};

int CheckEach(int first, int argc, char** argv, bool strict)
{
    CStreamCheck check;
    check.SetStrict(strict);
    int failed = 0;
    for (int i = first; i < argc; ++i) {
        int r = check.Open(argv[i]) ? 1 : -1;
        while (r > 0)
            r = check.Step();
        std::printf("%s: %s\n", argv[i], r == 0 ? check.PassedText() : check.Error().c_str());
        failed += r != 0;
    }
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--check") == 0) {
        const bool strict = argc > 2 && std::strcmp(argv[2], "--strict") == 0;
        return CheckEach(strict ? 3 : 2, argc, argv, strict);
    }
    RunControl control;
    for (int i = 1; i < argc; ++i)
        control.Queue().Append(argv[i]);
    SilentView view;
    control.Start();
    TestRunThread(control, view);
    const std::string& text = view.m_last;
    std::puts(text.c_str());
    return text.find("errors [") == std::string::npos ? 0 : 1;
}

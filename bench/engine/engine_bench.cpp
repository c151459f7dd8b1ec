// Runs the checking engine's worker over the given files with a view that
// shows nothing, and prints the log text: what the engine costs by itself.
#include "run/TestRun.h"

#include <cstdio>
#include <string>

namespace {

class SilentView final : public IRunView {
public:
    // The text is the worker's and dies with the run, so it is copied; it only
    // grows within a run, so only its new tail is.
    void ShowLog(std::string_view text) override
    {
        if (text.size() < m_last.size() || text.empty())
            m_last.clear();
        m_last.append(text.substr(m_last.size()));
    }
    void SetProgress(int64_t, bool) override { }
    void UpdateButtons() override { }
    std::string m_last;
};

} // namespace

int main(int argc, char** argv)
{
    RunControl control;
    for (int i = 1; i < argc; ++i)
        control.m_fileList.Append(argv[i]);
    SilentView view;
    control.m_bKeepRunning = true;
    TestRunThread(control, view);
    const std::string& text = view.m_last;
    std::puts(text.c_str());
    return text.find("errors [") == std::string::npos ? 0 : 1;
}

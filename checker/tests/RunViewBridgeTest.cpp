#include "run/RunViewBridge.h"
#include "fixtures/FlacFixtures.h"
#include "run/RunThread.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

using namespace fixtures;

namespace {

// The window's controls, as far as a run reaches them.
struct FakeWindow final : RunViewBridge::ISink {
    void ClearLog() override
    {
        log.clear();
        calls.push_back("clear");
    }
    void AppendLog(std::string_view bytes) override
    {
        log.append(bytes);
        calls.push_back("append " + std::string(bytes));
    }
    void SetProgressRange(int maximum) override
    {
        range = maximum;
        value = 0;
        calls.push_back("range " + std::to_string(maximum));
    }
    void SetProgressValue(int to) override
    {
        value = to;
        calls.push_back("value " + std::to_string(to));
    }
    void SetCounts(const RunCounts& counts) override
    {
        calls.push_back("counts " + std::to_string(counts.judged) + "/" + std::to_string(counts.failed) + "/"
                        + std::to_string(counts.queued));
    }
    void RefreshButtons() override { calls.push_back("buttons"); }

    std::string log;
    int range = 0;
    int value = 0;
    std::vector<std::string> calls;
};

TEST(RunViewBridge, AppliesWhatTheReportsLeaveWithTheNewLogTextInOnePiece)
{
    RunViewBridge bridge;
    FakeWindow window;
    bridge.NewLog();
    bridge.UpdateButtons();
    bridge.ShowLog("[1/2]\ta...");
    bridge.SetProgress(1000, true);
    bridge.SetProgress(400, false);
    bridge.ShowCounts({.judged = 0, .failed = 0, .queued = 2});
    bridge.ShowLog("OK");
    bridge.ShowCounts({.judged = 1, .failed = 0, .queued = 3});
    bridge.Drain(window);
    // Of the counts, the last; after the text, so the title never runs ahead of the log.
    EXPECT_EQ(window.calls,
              (std::vector<std::string>{"clear", "append [1/2]\ta...OK", "range 1000", "value 400", "counts 1/0/3",
                                        "buttons"}));
    window.calls.clear();
    bridge.ShowLog("\n[2/2]\tb...");
    bridge.Drain(window);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"append \n[2/2]\tb..."}));
    EXPECT_EQ(window.log, "[1/2]\ta...OK\n[2/2]\tb...");

    // Nothing new: nothing applied.
    window.calls.clear();
    bridge.Drain(window);
    EXPECT_TRUE(window.calls.empty());

    // A position is shown only on the range it was made for: after a new
    // range, the old file's position is not carried over. Of several ranges
    // in one batch the last is shown.
    bridge.SetProgress(2000, true);
    bridge.SetProgress(1500, false);
    bridge.SetProgress(500, true);
    bridge.Drain(window);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"range 500"}));
    EXPECT_EQ(window.value, 0);
    window.calls.clear();
    bridge.SetProgress(250, false);
    bridge.Drain(window);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"value 250"}));

    // A new run starts a new log; what came before the clearing is not shown.
    window.calls.clear();
    bridge.ShowLog("[1/1]\tx...");
    bridge.NewLog();
    bridge.ShowLog("0 files, 0 errors");
    bridge.Drain(window);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"clear", "append 0 files, 0 errors"}));
}

TEST(RunViewBridge, ScalesRangesBeyondInt)
{
    RunViewBridge bridge;
    FakeWindow window;
    bridge.SetProgress(6'000'000'000, true);
    bridge.SetProgress(4'500'000'000, false);
    bridge.Drain(window);
    EXPECT_GT(window.range, INT_MAX / 4);
    EXPECT_EQ(double(window.value) / window.range, 0.75);
    // Positions past the range stay at its end.
    bridge.SetProgress(7'000'000'000, false);
    bridge.Drain(window);
    EXPECT_EQ(window.value, window.range);
}

// A real run on several workers reports through the bridge while another
// thread drains it, as the window's timer does.
TEST(RunViewBridge, CarriesARunOnSeveralWorkersToTheWindowThread)
{
    TempDir dir;
    const FlacImage good = Encode({.seconds = 2});
    RunControl control;
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        std::string name = "f"; // appended, not prepended: GCC 12 warns on "f" + string (-Wrestrict)
        name += std::to_string(i);
        paths.push_back(dir / (name + ".flac"));
        WriteFile(paths.back(), i == 3 ? FlipStoredMd5(good) : good.bytes);
        control.Queue().Append(paths.back());
    }

    RunViewBridge bridge;
    FakeWindow window;
    std::atomic<bool> ended{false};
    control.Start();
    std::thread run([&] {
        RunSettings settings;
        settings.workers = 3;
        settings.tick = std::chrono::milliseconds(1);
        TestRunThread(control, bridge, settings);
        ended = true;
    });
    while (!ended) {
        bridge.Drain(window);
        std::this_thread::yield();
    }
    run.join();
    bridge.Drain(window);

    std::string expected;
    for (size_t i = 0; i < paths.size(); ++i) {
        expected += '[';
        expected += std::to_string(i + 1);
        expected += "/6]\t" + paths[i] + (i == 3 ? "...ERROR_MD5_CHECK\n" : "...OK\n");
    }
    EXPECT_EQ(window.log, expected + "6 files, 1 errors [4]");
    EXPECT_EQ(window.calls.back(), "buttons");
    EXPECT_EQ(window.value, 0);
}

} // namespace

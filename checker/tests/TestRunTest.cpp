#include "run/TestRun.h"
#include "RecordingView.h"
#include "TempDir.h"
#include "fixtures/FlacFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace fixtures;

namespace {

class TestRunTest : public testing::Test {
protected:
    static void SetUpTestSuite() { s_good = new FlacImage(Encode({.seconds = 3})); }
    static void TearDownTestSuite() { delete s_good; }

    std::string Good(const std::string& name)
    {
        const std::string path = m_dir / name;
        WriteFile(path, s_good->bytes);
        return path;
    }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = m_dir / name;
        WriteFile(path, bytes);
        return path;
    }

    // Starts a run the way the window does, on a worker thread of its own.
    void Start()
    {
        m_control.m_bBusy = true;
        m_control.m_bKeepRunning = true;
        m_worker = std::thread([this] { TestRunThread(m_control, m_view); });
    }
    // As the window cancels: the flag first, so a worker woken at the gate
    // already finds it cleared and does not decode on.
    void Cancel()
    {
        m_control.m_bKeepRunning = false;
        m_control.m_hPauseEvent.Set();
    }
    std::string Finish()
    {
        m_worker.join();
        EXPECT_FALSE(m_control.m_bBusy);
        return m_view.Log();
    }

    static FlacImage* s_good;
    TempDir m_dir;
    RunControl m_control;
    RecordingView m_view{m_control};
    std::thread m_worker;
};

FlacImage* TestRunTest::s_good = nullptr;

TEST_F(TestRunTest, MixedRunWritesEveryVerdictAndTheSummary)
{
    const std::string a = Good("a.flac");
    const std::string b = Write("b.flac", FlipFrameCrc(*s_good, s_good->FrameAt(1.5)));
    const std::string c = m_dir / "c.flac"; // missing
    const std::string d = Write("d.fla", FlipStoredMd5(*s_good));
    const std::string e = Good("e.flac");
    for (const std::string& path : {a, b, c, d, e})
        m_control.m_fileList.Append(path);

    Start();
    EXPECT_EQ(Finish(),
              "[1/5]\t" + a
                  + "...OK\r\n"
                    "[2/5]\t"
                  + b
                  + "...ERROR_FRAME_CRC_MISMATCH @ 0m 1s\r\n"
                    "[3/5]\t"
                  + c
                  + "...FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE\r\n"
                    "[4/5]\t"
                  + d
                  + "...ERROR_MD5_CHECK\r\n"
                    "[5/5]\t"
                  + e
                  + "...OK\r\n"
                    "5 files, 3 errors [2,3,4]");

    const auto progress = m_view.Progress();
    // Each opened file sets its range to its total, and the bar ends at 0.
    size_t ranges = 0;
    for (const auto& [value, setRange] : progress)
        if (setRange) {
            EXPECT_EQ(value, static_cast<int64_t>(s_good->totalSamples));
            ++ranges;
        }
    EXPECT_EQ(ranges, 4u);
    EXPECT_EQ(progress.back(), std::make_pair(int64_t{0}, false));
    EXPECT_EQ(m_view.Buttons().front(), "Pause/Cancel");
    EXPECT_EQ(m_view.Buttons().back(), "Start/Close");
}

TEST_F(TestRunTest, EmptyQueueShowsJustTheSummary)
{
    Start();
    EXPECT_EQ(Finish(), "0 files, 0 errors");
}

TEST_F(TestRunTest, OnlyFailuresListEveryIndex)
{
    m_control.m_fileList.Append(m_dir / "x.flac");
    m_control.m_fileList.Append(Write("y.flac", {}));
    Start();
    const std::string log = Finish();
    EXPECT_EQ(log.substr(log.rfind('\n') + 1), "2 files, 2 errors [1,2]");
}

TEST_F(TestRunTest, PauseHoldsTheWorkerUntilContinue)
{
    const std::string a = Good("a.flac");
    m_control.m_fileList.Append(a);
    m_view.AtFrame(3, [this] { m_control.m_hPauseEvent.Reset(); });
    Start();
    m_view.WaitForFrames(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_view.Frames(), 3u); // no frame decoded while paused
    EXPECT_TRUE(m_control.m_bBusy);
    m_control.m_hPauseEvent.Set();
    EXPECT_EQ(Finish(), "[1/1]\t" + a + "...OK\r\n1 files, 0 errors");
    EXPECT_EQ(m_view.Frames(), s_good->frames.size() + 1); // and the step that reached the end
}

TEST_F(TestRunTest, CancelStopsAfterTheCurrentFrame)
{
    const std::string a = Good("a.flac");
    m_control.m_fileList.Append(a);
    m_control.m_fileList.Append(Good("b.flac"));
    m_view.AtFrame(2, [this] { Cancel(); });
    Start();
    // The file in hand keeps its line without a verdict; the next is not started.
    EXPECT_EQ(Finish(), "[1/2]\t" + a + "...\r\n1 files, 0 errors");
    EXPECT_EQ(m_view.Frames(), 2u);
}

TEST_F(TestRunTest, CancelWhilePausedWakesTheWorker)
{
    const std::string a = Good("a.flac");
    m_control.m_fileList.Append(a);
    m_view.AtFrame(1, [this] { m_control.m_hPauseEvent.Reset(); });
    Start();
    m_view.WaitForFrames(1);
    Cancel();
    EXPECT_EQ(Finish(), "[1/1]\t" + a + "...\r\n1 files, 0 errors");
}

TEST_F(TestRunTest, PauseLeftOverHoldsTheNextRunFromItsStart)
{
    m_control.m_hPauseEvent.Reset();
    m_control.m_fileList.Append(Good("a.flac"));
    Start();
    m_view.WaitForFrames(1);
    EXPECT_EQ(m_view.Buttons().front(), "Continue/Cancel");
    m_control.m_hPauseEvent.Set();
    Finish();
}

TEST_F(TestRunTest, FilesAppendedDuringTheRunAreTested)
{
    const std::string a = Good("a.flac");
    const std::string b = Good("b.flac");
    const std::string c = Good("c.flac");
    m_control.m_fileList.Append(a);
    // Dropped while the last queued file is under test: still reached.
    m_view.AtFrame(2, [&] { m_control.m_fileList.Append(b); });
    m_view.AtFrame(s_good->frames.size() + 2, [&] { m_control.m_fileList.Append(c); });
    Start();
    EXPECT_EQ(Finish(),
              "[1/1]\t" + a
                  + "...OK\r\n"
                    "[2/2]\t"
                  + b
                  + "...OK\r\n"
                    "[3/3]\t"
                  + c
                  + "...OK\r\n"
                    "3 files, 0 errors");
}

// A name must not forge a line of its own or drive a terminal: every log shows
// it escaped, in a way that can be read back.
TEST(AppendEscapedForLog, EscapesControlBytesAndBackslashOnly)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.flac", "plain name.flac"},
        {"tab\tstays", "tab\tstays"},
        {"a\nb", "a\\nb"},
        {"\a\b\f\n\r\v", "\\a\\b\\f\\n\\r\\v"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[2J\x01\x1f\x7f", "\\x1B[2J\\x01\\x1F\\x7F"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        {"\xff\xfe caf\xc3\xa9 \x80", "\xff\xfe caf\xc3\xa9 \x80"}, // other bytes as they are
        {"", ""},
    };
    for (const auto& [raw, shown] : cases) {
        std::string text = "kept:";
        AppendEscapedForLog(text, raw);
        EXPECT_EQ(text, "kept:" + shown) << testing::PrintToString(raw);
    }
}

TEST_F(TestRunTest, AFileLineShowsItsPathEscaped)
{
    const std::string forged = Good("x.flac...OK\r\n[2]\tz.flac\x1b[1A.flac");
    m_control.m_fileList.Append(forged);
    Start();
    EXPECT_EQ(Finish(), "[1/1]\t" + m_dir / "x.flac...OK\\r\\n[2]\tz.flac\\x1B[1A.flac...OK\r\n1 files, 0 errors");
}

} // namespace

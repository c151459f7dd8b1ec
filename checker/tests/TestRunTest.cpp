#include "run/TestRun.h"
#include "RecordingView.h"
#include "TempDir.h"
#include "check/StreamCheck.h"
#include "fixtures/FlacFixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace fixtures;

namespace {

// The run control, with a hook at a given read of the stream check: where a
// click lands while the library is busy inside one call.
class ProbeControl final : public RunControl {
public:
    bool MayRead() override
    {
        std::function<void()> action;
        {
            std::lock_guard lock(m_mutex);
            if (++m_reads == m_actionRead)
                action = std::move(m_action);
        }
        if (action)
            action();
        return RunControl::MayRead();
    }

    // Runs `action` on the worker when the check asks for its read number `read`
    // (counted over the whole run), before the gate answers.
    void AtRead(size_t read, std::function<void()> action)
    {
        std::lock_guard lock(m_mutex);
        m_actionRead = read;
        m_action = std::move(action);
    }

private:
    std::mutex m_mutex;
    size_t m_reads = 0;
    size_t m_actionRead = 0;
    std::function<void()> m_action;
};

// Signalled once, waited for on another thread.
class Signal {
public:
    void Raise()
    {
        {
            std::lock_guard lock(m_mutex);
            m_raised = true;
        }
        m_changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_raised; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;
};

// `head`, then zeros up to `length` bytes: a sparse file, which costs no disk.
void WriteSparse(const std::string& path, const std::vector<uint8_t>& head, off_t length)
{
    WriteFile(path, head);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, length), 0);
    close(fd);
}

constexpr off_t kHuge = off_t{4} << 30; // 4 GiB: the library needs many seconds to search it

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
    ProbeControl m_control;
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
    // The worker holds at the file's first read, before any frame.
    Signal held;
    m_control.AtRead(1, [&] { held.Raise(); });
    Start();
    held.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_view.Frames(), 0u); // no frame decoded while paused
    EXPECT_EQ(m_view.Buttons().front(), "Continue/Cancel");
    m_control.m_hPauseEvent.Set();
    Finish();
    EXPECT_EQ(m_view.Frames(), s_good->frames.size() + 1);
}

// Gigabytes without a frame keep the library inside one call while it
// searches; pause must hold and cancel must stop there, and a file cancelled
// so has no verdict. The good audio puts the search inside Step, the junk
// inside Open.
struct SearchCase {
    const char* name;
    bool audioFirst;
};

class CancelInsideASearch : public TestRunTest, public testing::WithParamInterface<SearchCase> {
protected:
    std::string WriteHugeFile()
    {
        const std::string path = m_dir / "huge.flac";
        WriteSparse(path, GetParam().audioFirst ? s_good->bytes : std::vector<uint8_t>(1 << 20, 'x'), kHuge);
        return path;
    }
    // Pauses at the given read, as a user would, and cancels once the worker
    // has reached it.
    void PauseThenCancelAtRead(size_t read)
    {
        m_control.AtRead(read, [this] {
            m_control.m_hPauseEvent.Reset();
            m_paused.Raise();
        });
        m_canceller = std::thread([this] {
            m_paused.Wait();
            Cancel();
        });
    }
    void TearDown() override
    {
        // Frees the canceller also when the gate was never asked.
        m_paused.Raise();
        if (m_canceller.joinable())
            m_canceller.join();
    }

    Signal m_paused;
    std::thread m_canceller;
};

TEST_P(CancelInsideASearch, StopsTheFileWithoutAVerdict)
{
    const std::string path = WriteHugeFile();
    // Well past the audio, into the search.
    const size_t read = s_good->bytes.size() / CStreamCheck::kReadChunk + 4;
    PauseThenCancelAtRead(read);

    m_control.m_bKeepRunning = true;
    CStreamCheck check;
    struct : IFileProgress {
        void FileOpened(int64_t) override { }
        void FrameDone(int64_t) override { }
    } progress;
    EXPECT_EQ(TestFile(check, path, m_control, progress), FileOutcome::Stopped);
    EXPECT_TRUE(check.Stopped());
    // The paused read was never made, and none after it.
    EXPECT_EQ(check.BytesRead(), (read - 1) * CStreamCheck::kReadChunk);
}

TEST_P(CancelInsideASearch, KeepsTheLogLineOpen)
{
    const std::string path = WriteHugeFile();
    m_control.m_fileList.Append(path);
    m_control.m_fileList.Append(Good("next.flac"));
    PauseThenCancelAtRead(s_good->bytes.size() / CStreamCheck::kReadChunk + 4);
    Start();
    EXPECT_EQ(Finish(), "[1/2]\t" + path + "...\r\n1 files, 0 errors");
}

INSTANTIATE_TEST_SUITE_P(Files, CancelInsideASearch,
                         testing::Values(SearchCase{"audio_then_zeros", true}, SearchCase{"junk", false}),
                         [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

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

#include "CheckToEnd.h"
#include "RecordingView.h"
#include "RunProbe.h"
#include "check/FileReader.h"
#include "check/Md5Beside.h"
#include "check/Sha256Hash.h"
#include "check/StreamCheck.h"
#include "fixtures/FlacFixtures.h"
#include "run/LogEscape.h"
#include "run/OneFileCheck.h"
#include "run/OrderedRun.h"
#include "run/RunThread.h"
#include "testsupport/ProcessRun.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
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

    // Starts a run the way the window does, on a thread of its own.
    void Start(unsigned workers = 1)
    {
        m_control.Start();
        RunSettings settings;
        settings.workers = workers;
        settings.probe = &m_probe;
        m_worker = std::thread([this, settings] { TestRunThread(m_control, m_view, settings); });
    }
    void Cancel() { m_control.Cancel(); }
    // Holds the worker of file `index` after its frame `frame` until `release`.
    void HoldAt(size_t index, size_t frame, Signal& held, Signal& release)
    {
        m_probe.AtFrame(index, frame, [&held, &release] {
            held.Raise();
            release.Wait();
        });
    }
    std::string Finish()
    {
        m_worker.join();
        EXPECT_FALSE(m_control.Busy());
        return m_view.Log();
    }

    static FlacImage* s_good;
    TempDir m_dir;
    ProbeControl m_control;
    RecordingView m_view{m_control};
    RunProbe m_probe;
    std::thread m_worker;
};

FlacImage* TestRunTest::s_good = nullptr;

// The log and the bar are those of one worker testing the queue in order, for
// any number of workers.
class TestRunOnWorkers : public TestRunTest, public testing::WithParamInterface<unsigned> { };

TEST_P(TestRunOnWorkers, MixedRunWritesEveryVerdictAndTheSummary)
{
    const std::string a = Good("a.flac");
    const std::string b = Write("b.flac", FlipFrameCrc(*s_good, s_good->FrameAt(1.5)));
    const std::string c = m_dir / "c.flac"; // missing
    const std::string d = Write("d.fla", FlipStoredMd5(*s_good));
    const std::string e = Good("e.flac");
    for (const std::string& path : {a, b, c, d, e})
        m_control.Queue().Append(path);

    Start(GetParam());
    EXPECT_EQ(Finish(),
              "[1/5]\t" + a
                  + "...OK\n"
                    "[2/5]\t"
                  + b
                  + "...ERROR_FRAME_CRC_MISMATCH @ 0m 1s\n"
                    "[3/5]\t"
                  + c
                  + "...FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE (No such file or directory)\n"
                    "[4/5]\t"
                  + d
                  + "...ERROR_MD5_CHECK\n"
                    "[5/5]\t"
                  + e
                  + "...OK\n"
                    "5 files, 3 errors [2,3,4]");
    // The run's own counts, which the window's title shows.
    EXPECT_EQ(m_view.Counts(), (RunCounts{.started = 5, .judged = 5, .failed = 3, .queued = 5}));

    // Each opened file sets the range to its total in turn, and its positions
    // follow it up to where its test ended: never another file's. The bar
    // ends at 0.
    const auto progress = m_view.Progress();
    const auto total = static_cast<int64_t>(s_good->totalSamples);
    std::vector<int64_t> ends; // the last position shown for each range
    for (const auto& [value, setRange] : progress) {
        if (setRange) {
            EXPECT_EQ(value, total);
            ends.push_back(0);
        } else if (!ends.empty() && &value != &progress.back().first) {
            EXPECT_GE(value, ends.back());
            EXPECT_LE(value, total);
            ends.back() = value;
        }
    }
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_EQ(ends[0], total); // a: to its end
    EXPECT_LT(ends[1], total); // b: stopped at the damage
    EXPECT_EQ(ends[2], total); // d: decoded whole, then the signature failed
    EXPECT_EQ(ends[3], total);
    EXPECT_EQ(progress.back(), std::make_pair(int64_t{0}, false));
    EXPECT_EQ(m_view.Buttons().front(), "Pause/Cancel");
    EXPECT_EQ(m_view.Buttons().back(), "Start/Close");
}

// The bytes and audio of every file count once, whichever worker had it and
// however it ended; a file that cannot be opened counts as opened with no bytes.
TEST_P(TestRunOnWorkers, ThroughputCountsEveryFileOnce)
{
    const std::string damaged = Write("b.flac", FlipFrameCrc(*s_good, s_good->FrameAt(1.5)));
    RunControl control;
    for (const std::string& path : {Good("a.flac"), damaged, m_dir / "missing.flac", Good("d.flac")})
        control.Queue().Append(path);
    control.Start();
    struct : OrderedRun::Listener {
        void FileJudged(OrderedRun::Result&) override { }
    } listener;
    RunSettings settings;
    settings.workers = GetParam();
    OrderedRun run(control, settings);
    run.Run(listener);

    const OrderedRun::Throughput done = run.Done();
    const uint64_t size = s_good->bytes.size();
    EXPECT_EQ(done.filesOpened, 4u);
    EXPECT_EQ(done.bytesOpened, 3 * size);
    EXPECT_GT(done.bytesRead, 2 * size);
    EXPECT_LE(done.bytesRead, 3 * size);
    EXPECT_GT(done.audioSeconds, 2 * 3.0);
    EXPECT_LT(done.audioSeconds, 3 * 3.0);
}

INSTANTIATE_TEST_SUITE_P(Workers, TestRunOnWorkers, testing::Values(1u, 2u, 4u));

TEST_F(TestRunTest, EmptyQueueShowsJustTheSummary)
{
    Start(3);
    EXPECT_EQ(Finish(), "0 files, 0 errors");
}

TEST_F(TestRunTest, OnlyFailuresListEveryIndex)
{
    m_control.Queue().Append(m_dir / "x.flac");
    m_control.Queue().Append(Write("y.flac", {}));
    Start();
    const std::string log = Finish();
    EXPECT_EQ(log.substr(log.rfind('\n') + 1), "2 files, 2 errors [1,2]");
}

TEST_F(TestRunTest, PauseHoldsTheWorkerUntilContinue)
{
    const std::string a = Good("a.flac");
    m_control.Queue().Append(a);
    m_probe.AtFrame(1, 3, [this] { m_control.Pause(); });
    Start();
    m_probe.WaitForFrames(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_probe.Frames(), 3u); // no frame decoded while paused
    EXPECT_TRUE(m_control.Busy());
    m_control.Continue();
    EXPECT_EQ(Finish(), "[1/1]\t" + a + "...OK\n1 files, 0 errors");
    EXPECT_EQ(m_probe.Frames(), s_good->frames.size() + 1); // and the step that reached the end
}

TEST_F(TestRunTest, CancelStopsAfterTheCurrentFrame)
{
    const std::string a = Good("a.flac");
    m_control.Queue().Append(a);
    m_control.Queue().Append(Good("b.flac"));
    m_probe.AtFrame(1, 2, [this] { Cancel(); });
    Start();
    // The file in hand keeps its line without a verdict; the next is not started.
    // The last line says the log is not the whole queue's.
    // The file in hand counts among the files, so only the file never
    // started is not checked: the two add up to the queue.
    EXPECT_EQ(Finish(), "[1/2]\t" + a + "...\n1 files, 0 errors\ncancelled: 1 of 2 files not checked");
    EXPECT_EQ(m_probe.Frames(), 2u);
    EXPECT_EQ(m_view.Counts(), (RunCounts{.started = 1, .judged = 0, .failed = 0, .queued = 2}));
}

TEST_F(TestRunTest, CancelWhilePausedWakesTheWorker)
{
    const std::string a = Good("a.flac");
    m_control.Queue().Append(a);
    m_probe.AtFrame(1, 1, [this] { m_control.Pause(); });
    Start();
    m_probe.WaitForFrames(1);
    Cancel();
    EXPECT_EQ(Finish(), "[1/1]\t" + a + "...\n1 files, 0 errors\ncancelled: 0 of 1 files not checked");
}

// Two workers, each held after a frame of its own file, so that both files are
// in hand when the test acts.
class TwoFilesInHand : public TestRunTest {
protected:
    void StartHeld()
    {
        for (const char* name : {"a.flac", "b.flac", "c.flac"})
            m_paths.push_back(Good(name));
        for (const std::string& path : m_paths)
            m_control.Queue().Append(path);
        HoldAt(1, 2, m_heldA, m_releaseA);
        HoldAt(2, 1, m_heldB, m_releaseB);
        Start(2);
        m_heldA.Wait();
        m_heldB.Wait();
    }
    void Release()
    {
        m_releaseA.Raise();
        m_releaseB.Raise();
    }
    void TearDown() override { Release(); }

    std::vector<std::string> m_paths;
    Signal m_heldA, m_releaseA, m_heldB, m_releaseB;
};

TEST_F(TwoFilesInHand, PauseHoldsEveryWorkerUntilContinue)
{
    StartHeld();
    m_control.Pause();
    Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Each worker stopped at the gate after the frame it had in hand.
    EXPECT_EQ(m_probe.FramesOf(1), 2u);
    EXPECT_EQ(m_probe.FramesOf(2), 1u);
    EXPECT_EQ(m_probe.FramesOf(3), 0u);
    m_control.Continue();
    EXPECT_EQ(Finish(),
              "[1/3]\t" + m_paths[0] + "...OK\n[2/3]\t" + m_paths[1] + "...OK\n[3/3]\t" + m_paths[2]
                  + "...OK\n3 files, 0 errors");
}

TEST_F(TwoFilesInHand, CancelStopsEveryFileInHandAndStartsNoOther)
{
    StartHeld();
    Cancel();
    // From now on nothing joins the run.
    EXPECT_FALSE(m_control.Queue().Append(m_dir / "late.flac"));
    Release();
    // Both files started keep their lines without a verdict.
    EXPECT_EQ(Finish(),
              "[1/3]\t" + m_paths[0] + "...\n[2/3]\t" + m_paths[1]
                  + "...\n2 files, 0 errors\n"
                    "cancelled: 1 of 3 files not checked");
    EXPECT_EQ(m_probe.FramesOf(1), 2u);
    EXPECT_EQ(m_probe.FramesOf(2), 1u);
    EXPECT_EQ(m_probe.FramesOf(3), 0u);
}

// The run ends when its last worker finds the queue drained. A drop up to that
// point joins the run and is tested; a drop after it is refused, so the window
// can start a new run with it: no drop slips in between unseen.
class RunEnd : public TestRunTest, public testing::WithParamInterface<unsigned> { };

TEST_P(RunEnd, AnAppendUpToTheLastWorkersDrainJoinsTheRun)
{
    const std::string a = Good("a.flac");
    const std::string b = Good("b.flac");
    m_control.Queue().Append(a);
    // With two workers the first drain is the idle worker's at the start;
    // the last one is that of the worker that tested a.
    bool joined = false;
    m_probe.AtDrained(GetParam(), [&] { joined = m_control.Queue().Append(b); });
    Start(GetParam());
    const std::string log = Finish();
    EXPECT_TRUE(joined);
    EXPECT_EQ(log, "[1/1]\t" + a + "...OK\n[2/2]\t" + b + "...OK\n2 files, 0 errors");
}

TEST_P(RunEnd, AnAppendOnceTheRunIsOverIsRefused)
{
    const std::string a = Good("a.flac");
    m_control.Queue().Append(a);
    bool joined = true;
    m_probe.AtRunOver([&] { joined = m_control.Queue().Append(m_dir / "late.flac"); });
    Start(GetParam());
    EXPECT_EQ(Finish(), "[1/1]\t" + a + "...OK\n1 files, 0 errors");
    EXPECT_FALSE(joined);
    EXPECT_EQ(m_control.Queue().Snapshot(), std::vector<std::string>{a});
    // A new run starts from an emptied queue.
    m_control.Queue().Clear();
    EXPECT_TRUE(m_control.Queue().Append(a));
}

INSTANTIATE_TEST_SUITE_P(Workers, RunEnd, testing::Values(1u, 2u));

TEST_F(TestRunTest, PauseLeftOverHoldsTheNextRunFromItsStart)
{
    m_control.Pause();
    m_control.Queue().Append(Good("a.flac"));
    // The worker holds at the file's first read, before any frame.
    Signal held;
    m_control.AtRead(1, [&] { held.Raise(); });
    Start();
    held.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_probe.Frames(), 0u); // no frame decoded while paused
    EXPECT_EQ(m_view.Buttons().front(), "Continue/Cancel");
    m_control.Continue();
    Finish();
    EXPECT_EQ(m_probe.Frames(), s_good->frames.size() + 1);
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
            m_control.Pause();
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

    m_control.Start();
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
    m_control.Queue().Append(path);
    m_control.Queue().Append(Good("next.flac"));
    PauseThenCancelAtRead(s_good->bytes.size() / CStreamCheck::kReadChunk + 4);
    Start();
    EXPECT_EQ(Finish(), "[1/2]\t" + path + "...\n1 files, 0 errors\ncancelled: 1 of 2 files not checked");
}

INSTANTIATE_TEST_SUITE_P(Files, CancelInsideASearch,
                         testing::Values(SearchCase{"audio_then_zeros", true}, SearchCase{"junk", false}),
                         [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

TEST_F(TestRunTest, FilesAppendedDuringTheRunAreTested)
{
    const std::string a = Good("a.flac");
    const std::string b = Good("b.flac");
    const std::string c = Good("c.flac");
    m_control.Queue().Append(a);
    // Dropped while the last queued file is under test: still reached.
    m_probe.AtFrame(1, 2, [&] { m_control.Queue().Append(b); });
    m_probe.AtFrame(2, 1, [&] { m_control.Queue().Append(c); });
    Start();
    EXPECT_EQ(Finish(),
              "[1/1]\t" + a
                  + "...OK\n"
                    "[2/2]\t"
                  + b
                  + "...OK\n"
                    "[3/3]\t"
                  + c
                  + "...OK\n"
                    "3 files, 0 errors");
    EXPECT_EQ(m_view.Counts(), (RunCounts{.started = 3, .judged = 3, .failed = 0, .queued = 3}));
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
    m_control.Queue().Append(forged);
    Start();
    EXPECT_EQ(Finish(), "[1/1]\t" + m_dir / "x.flac...OK\\r\\n[2]\tz.flac\\x1B[1A.flac...OK\n1 files, 0 errors");
}

} // namespace

namespace {

std::string HexOf(const std::array<uint8_t, 32>& digest)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

struct NoProgress final : IFileProgress {
    void FileOpened(int64_t) override { }
    void FrameDone(int64_t) override { }
};

} // namespace

// The fixity record's digest is taken from the reads the decoder makes: every
// byte once and in order, also the bytes it skips (a tag, junk), and the rest
// of a file whose decoding stopped at an error, which is read for it alone.
TEST_F(TestRunTest, HashesEveryByteOfTheFileAsSha256sumDoes)
{
    const FlacImage longer = Encode({.seconds = 12}); // several read chunks
    ASSERT_GT(longer.bytes.size(), 3 * CStreamCheck::kReadChunk);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        FileOutcome outcome;
    };
    const Case cases[] = {
        {"good", longer.bytes, FileOutcome::Passed},
        {"id3", WithId3v2(*s_good), FileOutcome::Passed},
        {"junk before", WithJunkBefore(*s_good), FileOutcome::Failed},
        {"first frame damaged", FlipFrameCrc(longer, longer.frames.front()), FileOutcome::Failed},
        {"cut", CutAt(longer, longer.FrameAt(1.0).offset + 10), FileOutcome::Failed},
        {"text", std::vector<uint8_t>(CStreamCheck::kReadChunk + 5, 'x'), FileOutcome::Failed},
        {"empty", {}, FileOutcome::Failed},
    };
    m_control.Start();
    CStreamCheck check;
    check.SetHashBytes(true);
    NoProgress progress;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.name, c.bytes);
        EXPECT_EQ(TestFile(check, path, m_control, progress), c.outcome);
        ASSERT_TRUE(check.Sha256());
        const ProcessResult sum = RunProcess({"/usr/bin/sha256sum", path});
        EXPECT_EQ(HexOf(*check.Sha256()) + "  " + path + "\n", sum.out);
        EXPECT_EQ(check.BytesRead(), c.bytes.size()); // no byte read twice
    }

    // Without hashing a failed file is not read on.
    check.SetHashBytes(false);
    const std::string damaged = Write("damaged", FlipFrameCrc(longer, longer.frames.front()));
    EXPECT_EQ(TestFile(check, damaged, m_control, progress), FileOutcome::Failed);
    EXPECT_FALSE(check.Sha256());
    EXPECT_LT(check.BytesRead(), longer.bytes.size());
}

// The rest of a failed file is read through the run's gate: a cancel reaches
// it, and the file then has neither a verdict nor a digest.
TEST_F(TestRunTest, ACancelWhileAFailedFileIsReadForItsDigestStopsIt)
{
    const std::string path = m_dir / "damaged then zeros.flac";
    WriteSparse(path, FlipFrameCrc(*s_good, s_good->frames.front()), off_t{64} << 20);
    const size_t read = s_good->bytes.size() / CStreamCheck::kReadChunk + 8;
    m_control.AtRead(read, [this] { Cancel(); });
    m_control.Start();
    CStreamCheck check;
    check.SetHashBytes(true);
    NoProgress progress;
    EXPECT_EQ(TestFile(check, path, m_control, progress), FileOutcome::Stopped);
    EXPECT_FALSE(check.Sha256());
    EXPECT_EQ(check.BytesRead(), (read - 1) * CStreamCheck::kReadChunk);
}

// A core the run may use and no file of its own would use computes the MD5 of
// a file's audio beside its decoder, as for one long file; with as many files
// as jobs, each has a core already and the decoder checks its own MD5.
TEST_F(TestRunTest, AFileWithACoreToSpareHasItsMd5ComputedBesideItsDecoder)
{
    if (!CMd5Beside().Usable())
        GTEST_SKIP() << "no MD5 in this configuration's library";
    class Verdicts final : public OrderedRun::Listener {
    public:
        void FileJudged(OrderedRun::Result& result) override { results.push_back(result); }
        std::vector<OrderedRun::Result> results;
    };
    struct Case {
        size_t files;
        unsigned workers;
        unsigned jobs;
        bool beside; // for the first file
    };
    const Case cases[] = {
        {1, 1, 2, true}, // a lone file on a run of two jobs
        {1, 1, 4, true},
        {1, 1, 1, false}, // -j 1: no core to spare
        {2, 2, 2, false}, // a file for each job
    };
    const std::string path = Good("lone.flac");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.files << " files, " << c.workers << " workers, -j " << c.jobs);
        RunControl control;
        control.Start();
        for (size_t i = 0; i < c.files; ++i)
            control.Queue().Append(path);
        RunSettings settings;
        settings.workers = c.workers;
        settings.jobs = c.jobs;
        OrderedRun run(control, settings);
        Verdicts verdicts;
        EXPECT_EQ(run.Run(verdicts), c.files);
        ASSERT_EQ(verdicts.results.size(), c.files);
        EXPECT_EQ(verdicts.results[0].outcome, FileOutcome::Passed) << verdicts.results[0].verdict;
        EXPECT_EQ(verdicts.results[0].facts.md5Beside, c.beside);
        EXPECT_EQ(verdicts.results[0].md5Verified, true); // checked either way
    }
}

// A file the caller knows unchanged passes without a byte read, and keeps its
// identity from the fstat that opened it.
TEST_F(TestRunTest, AFileKnownUnchangedPassesUnread)
{
    const std::string path = Good("known.flac");
    m_control.Start();
    CStreamCheck check;
    check.SetHashBytes(true);
    NoProgress progress;
    std::optional<FileIdentity> asked;
    const auto known = [&](const FileIdentity& identity) {
        asked = identity;
        return true;
    };
    EXPECT_EQ(TestFile(check, path, m_control, progress, known), FileOutcome::Passed);
    EXPECT_EQ(check.BytesRead(), 0u);
    ASSERT_TRUE(asked);
    struct stat info { };
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(asked->inode, info.st_ino);
    EXPECT_EQ(asked->size, info.st_size);
    EXPECT_EQ(asked->mtimeNs, info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec);
}

// A file whose digest may prove it is read once for that digest alone, and
// passes undecoded only when the digest is the one expected and the file did
// not change while it was read; any other is read again and decoded.
TEST_F(TestRunTest, AFileIsPassedOnItsBytesOnlyWhenTheyAreTheOnesProven)
{
    CSha256Hash hash;
    hash.Begin();
    hash.Add(s_good->bytes.data(), s_good->bytes.size());
    const std::array<uint8_t, 32> proven = hash.Finish();
    const auto expected = [&](const FileIdentity&) { return std::optional(proven); };
    const size_t reads = s_good->bytes.size() / CStreamCheck::kReadChunk + 2; // the last finds the end
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::function<void(const std::string&)> duringLastRead; // of the reading for the digest
        FileOutcome outcome;
        FileProof proof;
        size_t bytesRead;  // in all
        bool recordedSame; // the digest kept is the one proven
    };
    const std::vector<uint8_t> flipped = [&] {
        std::vector<uint8_t> bytes = s_good->bytes;
        bytes[s_good->FrameAt(1.0).offset + 20] ^= 0x01; // bit rot in the audio, the size kept
        return bytes;
    }();
    const auto touch = [](const std::string& path) {
        const timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    };
    const auto grow = [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; };
    const size_t size = s_good->bytes.size();
    const Case cases[] = {
        {"the bytes proven", s_good->bytes, {}, FileOutcome::Passed, FileProof::Bytes, size, true},
        {"one bit flipped", flipped, {}, FileOutcome::Failed, FileProof::Decoded, 2 * size, false},
        {"touched while read", s_good->bytes, touch, FileOutcome::Passed, FileProof::Decoded, 2 * size, true},
        // Junk behind audio its signature verifies whole: it passes, decoded.
        {"grown while read", s_good->bytes, grow, FileOutcome::Passed, FileProof::Decoded, 2 * size + 8, false},
    };
    CStreamCheck check;
    check.SetHashBytes(true);
    struct Frames final : IFileProgress {
        void FileOpened(int64_t) override { }
        void FrameDone(int64_t) override { ++frames; }
        size_t frames = 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Write("proof.flac", c.bytes);
        ProbeControl control;
        control.Start();
        if (c.duringLastRead)
            control.AtRead(reads, [&] { c.duringLastRead(path); });
        Frames progress;
        FileProof proof = FileProof::NotRead;
        EXPECT_EQ(TestFile(check, path, control, progress, {}, expected, &proof), c.outcome) << check.Error();
        EXPECT_EQ(proof, c.proof);
        EXPECT_EQ(progress.frames == 0, c.proof == FileProof::Bytes); // no decoder ran
        EXPECT_EQ(check.BytesRead(), c.bytesRead);
        if (c.proof == FileProof::Decoded) {
            ASSERT_TRUE(check.Sha256()); // of the second read, for the record
            EXPECT_EQ(*check.Sha256() == proven, c.recordedSame);
        }
    }

    // A stop while the digest is taken ends the file without a verdict.
    const std::string path = Write("stopped.flac", s_good->bytes);
    ProbeControl control;
    control.Start();
    control.AtRead(1, [&] { control.Cancel(); });
    FileProof proof = FileProof::Decoded;
    NoProgress none;
    EXPECT_EQ(TestFile(check, path, control, none, {}, expected, &proof), FileOutcome::Stopped);
}

namespace {

// A disk that hands back other bytes, or fails with EIO, on some reads of a
// file and not on others. A read from the start of the file begins a pass.
class UnsteadyDisk final : public IFileReader {
public:
    std::function<void(unsigned pass, uint64_t offset, uint8_t* bytes, size_t count)> alter;
    std::function<bool(unsigned pass, uint64_t offset)> failsAt;
    unsigned passes = 0;
    unsigned cacheDrops = 0;

    ssize_t Read(int fd, uint8_t* buffer, size_t size, uint64_t offset) override
    {
        if (offset == 0)
            ++passes;
        if (failsAt && failsAt(passes, offset)) {
            errno = EIO;
            return -1;
        }
        const ssize_t got = read(fd, buffer, size);
        if (got > 0 && alter)
            alter(passes, offset, buffer, static_cast<size_t>(got));
        return got;
    }
    void DropCache(int) override { ++cacheDrops; }
};

} // namespace

// A failed file is read again past the cache: only a failure that both reads
// agree on stands; one that the second read does not repeat blames the
// reading. A file that passes is read once.
TEST_F(TestRunTest, AFailureIsConfirmedByASecondReadFromTheMedium)
{
    const FlacImage longer = Encode({.seconds = 12}); // several read chunks
    const size_t flipAt = longer.FrameAt(6.0).offset + 50;
    const size_t lateByte = longer.bytes.size() - 10; // read only for the digest after an early failure
    const auto flip = [](size_t at, std::set<unsigned> passes) {
        return [at, passes](unsigned pass, uint64_t offset, uint8_t* bytes, size_t count) {
            if (passes.count(pass) && at >= offset && at < offset + count)
                bytes[at - offset] ^= 0x10;
        };
    };
    const auto eio = [](std::set<unsigned> passes) {
        return [passes](unsigned pass, uint64_t offset) {
            return passes.count(pass) && offset >= CStreamCheck::kReadChunk;
        };
    };
    // What a file with the byte flipped on the disk itself is found to be.
    std::vector<uint8_t> flipped = longer.bytes;
    flipped[flipAt] ^= 0x10;
    CStreamCheck reference;
    const std::string flippedVerdict = Judge(reference, Write("flipped", flipped)).text;
    ASSERT_FALSE(flippedVerdict.empty());

    const std::vector<uint8_t> earlyCrc = FlipFrameCrc(longer, longer.frames.front());
    const std::string eioText
        = "ERROR_READ (Input/output error at byte " + std::to_string(CStreamCheck::kReadChunk) + ")";
    struct Case {
        const char* name;
        std::vector<uint8_t> disk;
        std::function<void(unsigned, uint64_t, uint8_t*, size_t)> alter;
        std::function<bool(unsigned, uint64_t)> failsAt;
        bool confirm;
        bool hash;
        FileOutcome outcome;
        std::string text;
        unsigned passes;
    };
    const Case cases[] = {
        {"sound", longer.bytes, {}, {}, true, false, FileOutcome::Passed, "", 1},
        {"damaged on the disk", flipped, {}, {}, true, false, FileOutcome::Failed, flippedVerdict, 2},
        {"both reads damaged alike",
         longer.bytes,
         flip(flipAt, {1, 2}),
         {},
         true,
         false,
         FileOutcome::Failed,
         flippedVerdict,
         2},
        {"first read damaged",
         longer.bytes,
         flip(flipAt, {1}),
         {},
         true,
         false,
         FileOutcome::Failed,
         CStreamCheck::kUnstableRead,
         2},
        {"first read damaged, not confirmed",
         longer.bytes,
         flip(flipAt, {1}),
         {},
         false,
         false,
         FileOutcome::Failed,
         flippedVerdict,
         1},
        {"EIO on both reads", longer.bytes, {}, eio({1, 2}), true, false, FileOutcome::Failed, eioText, 2},
        {"EIO on the first read",
         longer.bytes,
         {},
         eio({1}),
         true,
         false,
         FileOutcome::Failed,
         CStreamCheck::kUnstableRead,
         2},
        // The same verdict from other bytes: only the digests tell.
        {"other bytes after the failure, hashed",
         earlyCrc,
         flip(lateByte, {1}),
         {},
         true,
         true,
         FileOutcome::Failed,
         CStreamCheck::kUnstableRead,
         2},
        // The first file of a check has its early error unplaced; the second
        // read, on a primed decoder, places it, and still agrees.
        {"junk before, first file",
         WithJunkBefore(longer),
         {},
         {},
         true,
         false,
         FileOutcome::Failed,
         "ERROR_LOST_SYNC",
         2},
    };
    m_control.Start();
    NoProgress progress;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("file.flac", c.disk);
        UnsteadyDisk disk;
        disk.alter = c.alter;
        disk.failsAt = c.failsAt;
        CStreamCheck check;
        check.SetFileReader(&disk);
        check.SetHashBytes(c.hash);
        EXPECT_EQ(TestFile(check, path, m_control, progress, {}, {}, nullptr, c.confirm), c.outcome);
        EXPECT_EQ(check.Error(), c.text);
        EXPECT_EQ(disk.passes, c.passes);
        EXPECT_EQ(disk.cacheDrops, c.passes - 1); // the second read asks past the cache
        EXPECT_EQ(check.Facts().unstableRead, c.text == CStreamCheck::kUnstableRead);
        if (check.Facts().unstableRead) {
            EXPECT_FALSE(check.Sha256()); // no digest to accept or to offer as a good copy
        }
    }
}

// The second read goes past the page cache on the real file system (O_DIRECT
// where it is taken), and reads every byte as the first did, to the end.
TEST_F(TestRunTest, TheSecondReadPastTheCacheReadsEveryByte)
{
    const FlacImage longer = Encode({.seconds = 12});
    std::vector<uint8_t> bytes = FlipFrameCrc(longer, longer.FrameAt(6.0));
    bytes.push_back('x'); // an end off every alignment
    const std::string path = Write("damaged.flac", bytes);
    m_control.Start();
    NoProgress progress;
    CStreamCheck check;
    check.SetHashBytes(true);
    EXPECT_EQ(TestFile(check, path, m_control, progress, {}, {}, nullptr, true), FileOutcome::Failed);
    EXPECT_EQ(check.Error(), "ERROR_FRAME_CRC_MISMATCH @ 0m 5s");
    ASSERT_TRUE(check.Sha256());
    EXPECT_EQ(HexOf(*check.Sha256()) + "  " + path + "\n", RunProcess({"/usr/bin/sha256sum", path}).out);
}

// A file whose bytes are not those accepted is decoded from a second read,
// past the cache: a digest that the second read does not repeat blames the
// reading, not the file.
TEST_F(TestRunTest, BytesOtherThanTheAcceptedAreReadAgainFromTheMedium)
{
    const FlacImage longer = Encode({.seconds = 12});
    CSha256Hash sha;
    sha.Begin();
    sha.Add(longer.bytes.data(), longer.bytes.size());
    const std::array<uint8_t, 32> accepted = sha.Finish();
    const size_t flipAt = longer.FrameAt(6.0).offset + 50;
    std::vector<uint8_t> rotten = longer.bytes;
    rotten[flipAt] ^= 0x10;
    CStreamCheck reference;
    const std::string rottenVerdict = Judge(reference, Write("rotten", rotten)).text;
    const auto flipFirstPass = [flipAt](unsigned pass, uint64_t offset, uint8_t* bytes, size_t count) {
        if (pass == 1 && flipAt >= offset && flipAt < offset + count)
            bytes[flipAt - offset] ^= 0x10;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> disk;
        std::function<void(unsigned, uint64_t, uint8_t*, size_t)> alter;
        FileOutcome outcome;
        FileProof proof;
        std::string text;
        unsigned passes; // for the digest, to decode, to confirm a failure
    };
    const Case cases[] = {
        {"the accepted bytes", longer.bytes, {}, FileOutcome::Passed, FileProof::Bytes, "", 1},
        {"rotten on the disk", rotten, {}, FileOutcome::Failed, FileProof::Decoded, rottenVerdict, 3},
        {"other bytes on the first read only", longer.bytes, flipFirstPass, FileOutcome::Failed, FileProof::Decoded,
         CStreamCheck::kUnstableRead, 2},
    };
    m_control.Start();
    NoProgress progress;
    const BytesProofTest proves = [&accepted](const FileIdentity&) { return std::optional(accepted); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("file.flac", c.disk);
        UnsteadyDisk disk;
        disk.alter = c.alter;
        CStreamCheck check;
        check.SetFileReader(&disk);
        check.SetHashBytes(true);
        FileProof proof;
        EXPECT_EQ(TestFile(check, path, m_control, progress, {}, proves, &proof, true), c.outcome);
        EXPECT_EQ(proof, c.proof);
        EXPECT_EQ(check.Error(), c.text);
        EXPECT_EQ(disk.passes, c.passes);
        EXPECT_EQ(disk.cacheDrops, c.passes - 1);
    }
}

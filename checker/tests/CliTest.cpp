#include "ProcessRun.h"
#include "TempDir.h"
#include "fixtures/FlacFixtures.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace fixtures;

namespace {

const std::string kCli = VELLARK_CLI;

class CliTest : public testing::Test {
protected:
    static void SetUpTestSuite() { s_good = new FlacImage(Encode({.seconds = 2})); }
    static void TearDownTestSuite() { delete s_good; }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = m_dir / name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFile(path, bytes);
        return path;
    }

    ProcessResult Cli(std::vector<std::string> args)
    {
        args.insert(args.begin(), kCli);
        return RunProcess(args);
    }

    static FlacImage* s_good;
    TempDir m_dir;
};

FlacImage* CliTest::s_good = nullptr;

TEST_F(CliTest, PrintsEachVerdictInQueueOrderAndTheSummary)
{
    Write("album/sub/inner.fla", s_good->bytes);
    Write("album/notes.txt", {'x'});
    const std::string named = Write("named.ogg", s_good->bytes); // named by the user: tested anyway
    const std::string bad = Write("bad.flac", FlipFrameCrc(*s_good, s_good->FrameAt(1.0)));
    const std::string missing = m_dir / "missing.flac";

    const ProcessResult r = Cli({m_dir / "album", named, bad, missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "[1/4]\t" + m_dir / "album/sub/inner.fla"
                  + "...OK\n"
                    "[2/4]\t"
                  + named
                  + "...OK\n"
                    "[3/4]\t"
                  + bad
                  + "...ERROR_FRAME_CRC_MISMATCH @ 0m 0s\n"
                    "[4/4]\t"
                  + missing
                  + "...FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE\n"
                    "4 files, 2 errors [3,4]\n");
    EXPECT_EQ(r.err, ""); // no progress line when standard error is not a terminal

    const ProcessResult quiet = Cli({"-q", m_dir / "album", named, bad, missing});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out,
              "[3/4]\t" + bad
                  + "...ERROR_FRAME_CRC_MISMATCH @ 0m 0s\n"
                    "[4/4]\t"
                  + missing
                  + "...FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE\n"
                    "4 files, 2 errors [3,4]\n");
}

TEST_F(CliTest, ExitStatusZeroWhenAllPassOrNothingFound)
{
    std::filesystem::create_directory(m_dir / "empty");
    const ProcessResult none = Cli({m_dir / "empty"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "0 files, 0 errors\n");

    const std::string good = Write("good.flac", s_good->bytes);
    const ProcessResult passed = Cli({"--jobs", "3", good});
    EXPECT_EQ(passed.status, 0);
    EXPECT_EQ(passed.out, "[1/1]\t" + good + "...OK\n1 files, 0 errors\n");
}

// Each worker has a decoder of its own, yet the text of an error before a
// file's first frame must read as if one decoder had taken the files in order.
TEST_F(CliTest, OutputIsTheSameForAnyNumberOfJobs)
{
    const std::string notFlac = Write("1 not.flac", std::vector<uint8_t>(300, 'x'));
    const std::string good = Write("2 good.flac", s_good->bytes);
    const std::string junk = Write("3 junk.flac", WithJunkBefore(*s_good));
    const std::string empty = Write("4 empty.flac", {});
    const std::string md5 = Write("5 md5.flac", FlipStoredMd5(*s_good));
    const std::string cut = Write("6 cut.flac", CutAt(*s_good, s_good->AudioStart()));
    WriteDemoFolder(m_dir / "demo");
    const std::vector<std::string> paths = {notFlac, good, junk, empty, md5, cut, m_dir / "demo"};

    std::vector<std::string> args = {"-j", "1"};
    args.insert(args.end(), paths.begin(), paths.end());
    const ProcessResult one = Cli(args);
    EXPECT_NE(one.out.find("[1/18]\t" + notFlac + "...ERROR_LOST_SYNC\n"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("[3/18]\t" + junk + "...ERROR_LOST_SYNC @ 0m 0s\n"), std::string::npos) << one.out;
    for (const char* jobs : {"2", "4", "7"}) {
        args[1] = jobs;
        const ProcessResult many = Cli(args);
        EXPECT_EQ(many.out, one.out) << "-j " << jobs;
        EXPECT_EQ(many.status, one.status);
    }
}

TEST_F(CliTest, BadUsageExitsTwoWithUsageOnStandardError)
{
    const std::vector<std::vector<std::string>> cases = {
        {}, {"-j"}, {"-j", "0", "x"}, {"-j", "two", "x"}, {"--jobs=-1", "x"}, {"--frobnicate", "x"},
    };
    for (const auto& args : cases) {
        const ProcessResult r = Cli(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Usage: vellark-cli"), std::string::npos);
    }
    EXPECT_EQ(Cli({"--version"}).out, "vellark-cli " VELLARK_VERSION "\n");
    const ProcessResult help = Cli({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--jobs"), std::string::npos);
}

TEST_F(CliTest, InterruptStopsLikeCancel)
{
    // Enough audio that the run is still going when the first line arrives.
    const FlacImage minute = Encode({.seconds = 60});
    std::vector<std::string> args = {kCli, "-j", "1"};
    for (int i = 0; i < 20; ++i)
        args.push_back(Write("long" + std::to_string(i) + ".flac", minute.bytes));

    bool sent = false;
    const ProcessResult r = RunProcess(args, [&](pid_t pid, const std::string& out) {
        if (!sent && out.find('\n') != std::string::npos) {
            kill(pid, SIGINT);
            sent = true;
        }
    });
    EXPECT_EQ(r.status, 130);
    // The files judged keep their verdicts; a file in hand keeps its line
    // without one; files not started get no line; the summary counts lines.
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(r.out.substr(start, end - start));
    ASSERT_GE(lines.size(), 2u) << r.out;
    ASSERT_LT(lines.size(), 21u) << r.out;
    const size_t files = lines.size() - 1;
    EXPECT_EQ(lines.back(), std::to_string(files) + " files, 0 errors");
    for (size_t i = 0; i < files; ++i) {
        const bool inHand = i + 1 == files && lines[i].ends_with(".flac...");
        EXPECT_TRUE(inHand || lines[i].ends_with("...OK")) << lines[i];
    }
}

} // namespace

#include "CliRun.h"
#include "Version.h"
#include "cli/JsonLines.h"
#include "fixtures/FlacFixtures.h"
#include "testsupport/ProcessRun.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace fixtures;

namespace {

class CliTest : public CliFixture {
protected:
    static void SetUpTestSuite() { s_good = new FlacImage(Encode({.seconds = 2})); }
    static void TearDownTestSuite() { delete s_good; }

    static FlacImage* s_good;
};

FlacImage* CliTest::s_good = nullptr;

// JSON lines without the times they were written at, which differ between runs.
std::string WithoutTimes(const std::string& out)
{
    std::string kept;
    for (const std::string& line : Lines(out)) {
        if (!line.starts_with('{')) {
            kept += line + '\n';
            continue;
        }
        nlohmann::ordered_json object = nlohmann::ordered_json::parse(line);
        for (const char* key : {"checked_at", "started_at", "ended_at"})
            object.erase(key);
        kept += object.dump() + '\n';
    }
    return kept;
}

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
    // No progress line when standard error is not a terminal.
    EXPECT_EQ(r.err, "vellark-cli: cannot open '" + missing + "': No such file or directory\n");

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

// -q is silent when all is well, as cron wants it; anything that makes the exit
// status other than 0 shows the summary. JSON lines keep their summary object.
TEST_F(CliTest, QuietPrintsNothingWhenAllIsWell)
{
    const std::string good = Write("music/good.flac", s_good->bytes);
    const std::string bad = Write("bad.flac", FlipFrameCrc(*s_good, s_good->FrameAt(1.0)));
    std::filesystem::create_directory(m_dir / "empty");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"-q", m_dir / "music"}, 0, ""},
        {{"-q", m_dir / "empty"}, 0, ""},
        {{"-q", "-j", "2", m_dir / "music", bad},
         1,
         "[2/2]\t" + bad + "...ERROR_FRAME_CRC_MISMATCH @ 0m 0s\n2 files, 1 errors [2]\n"},
        {{"-q", "--format=jsonl", m_dir / "music"},
         0,
         R"({"type":"summary","files":1,"count":1,"errors":0,"failed":[],"unreadable_folders":0,"version":")" VELLARK_VERSION
         "\"}\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = Cli(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(WithoutTimes(r.out), c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "");
    }
    // Nothing written is nothing lost.
    EXPECT_EQ(Cli({"-q", good}, {.outputFile = "/dev/full"}).status, 0);
}

// The log line names only the library's status; standard error and the JSON
// lines say why the file could not be opened.
TEST_F(CliTest, AFileThatCannotBeOpenedIsToldWhy)
{
    const std::string good = Write("good.flac", s_good->bytes);
    const std::string locked = Write("locked.flac", s_good->bytes);
    chmod(locked.c_str(), 0);
    chmod(m_dir.path().c_str(), 0755);
    const std::string fifo = m_dir / "pipe.flac";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string path;
        const char* reason; // null: opened
        bool unprivileged = false;
    };
    const Case cases[] = {
        {good, nullptr},
        {m_dir / "missing.flac", "No such file or directory"},
        {locked, "Permission denied", true},
        {fifo, "not a regular file"},
        {"/dev/null", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const ProcessSetup setup{.asUnprivilegedUser = c.unprivileged};
        if (c.unprivileged && Cli({"--version"}, setup).status != 0)
            GTEST_SKIP() << "the program cannot be run without privileges from here";
        const ProcessResult text = Cli({c.path}, setup);
        const ProcessResult json = Cli({"--format=jsonl", c.path}, setup);
        const nlohmann::json file = nlohmann::json::parse(Lines(json.out).at(0));
        if (!c.reason) {
            EXPECT_EQ(text.err, "");
            EXPECT_TRUE(file["os_error"].is_null());
            continue;
        }
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.out,
                  "[1/1]\t" + c.path
                      + "...FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE\n1 files, 1 errors [1]\n");
        EXPECT_EQ(text.err, "vellark-cli: cannot open '" + c.path + "': " + c.reason + "\n");
        EXPECT_EQ(json.err, text.err);
        EXPECT_EQ(file["os_error"], c.reason);
    }
}

// --failed-list keeps the failed paths' exact bytes, for the next run with -0;
// a list can be this run's own --files-from, read whole before it is replaced.
TEST_F(CliTest, FailedListHoldsTheFailedPathsBytesForTheNextRun)
{
    const std::vector<uint8_t> damaged = FlipFrameCrc(*s_good, s_good->FrameAt(1.0));
    const std::string good = Write("good.flac", s_good->bytes);
    const std::string odd = Write("odd \xff\nname.flac", damaged);
    const std::string bad = Write("bad.flac", damaged);
    const std::string missing = m_dir / "missing.flac";
    const std::string list = m_dir / "failed.list";
    auto read = [&] {
        std::ifstream in(list, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    ProcessResult r = Cli({"-q", "--failed-list", list, good, odd, bad, missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read(), odd + '\0' + bad + '\0' + missing + '\0');

    // The next run checks the list it replaces: the old list is read whole.
    WriteFile(bad, s_good->bytes);
    r = Cli({"-q", "--failed-list", list, "-0", "--files-from", list});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read(), odd + '\0' + missing + '\0');

    // All well: an empty list, and nothing left beside it.
    r = Cli({"-q", "--failed-list", list, good});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read(), "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.path()), {}), 4); // good, odd, bad, the list

    // A list that cannot be written fails the run.
    r = Cli({"--failed-list", m_dir / "no/such/folder/list", good});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("vellark-cli: cannot write the failed list '")) << r.err;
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

// A refused option is named as the user typed it, without any value given to it;
// short ones too, wherever they sit in a cluster.
TEST_F(CliTest, BadUsageNamesTheRefusedOption)
{
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"--bogus", "x"}, "unknown option '--bogus'"},
        {{"--bogus=secret", "x"}, "unknown option '--bogus'"},
        {{"-x", "x"}, "unknown option '-x'"},
        {{"-qx", "x"}, "unknown option '-x'"},
        {{"--strict", "-xq", "x"}, "unknown option '-x'"},
        {{"--strict", "-:", "x"}, "unknown option '-:'"},
        {{"--strict=yes", "x"}, "option '--strict' takes no value"},
        {{"--quiet=1", "x"}, "option '--quiet' takes no value"},
        {{"--fo=text", "x"}, "ambiguous option '--fo'"},
        {{"--bo\x1B[2J", "x"}, "unknown option '--bo\\x1B[2J'"},
        {{"x", "-j"}, "option '-j' needs a value"},
        {{"x", "-qj"}, "option '-j' needs a value"},
        {{"x", "--db"}, "option '--db' needs a value"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = Cli(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), std::string("vellark-cli: ") + c.said + "\n")
            << testing::PrintToString(c.args);
    }
}

TEST_F(CliTest, BadUsageExitsTwoWithUsageOnStandardError)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-j"},
        {"-j", "0", "x"},
        {"-j", "two", "x"},
        {"--jobs=-1", "x"},
        {"--frobnicate", "x"},
        {"--format=xml", "x"},
        {"--files-from"},
        {"-0"},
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
    for (const char* option : {"--jobs", "--quiet", "--files-from", "--null", "--format", "--help", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(JsonLinesText, Utf8AndBase64)
{
    const std::pair<std::string, bool> utf8[] = {
        {"", true},
        {"plain", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbf", true},
        {"\xff", false},
        {"\xc3", false},             // cut short
        {"\xe2\x82", false},         // cut short
        {"\xc0\xaf", false},         // overlong
        {"\xe0\x80\xaf", false},     // overlong
        {"\xed\xa0\x80", false},     // a surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
        {"\x80"
         "abc",
         false},
    };
    for (const auto& [text, valid] : utf8)
        EXPECT_EQ(IsValidUtf8(text), valid) << testing::PrintToString(text);

    const std::pair<std::string, std::string> base64[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [bytes, encoded] : base64)
        EXPECT_EQ(Base64(bytes), encoded) << testing::PrintToString(bytes);

    // Valid sequences stay, invalid bytes become \xHH, and the log's escapes
    // keep the form readable back to the same bytes.
    EXPECT_EQ(ReadablePath("/m/caf\xc3\xa9 \xff\xc3 a\\b\n.flac"), "/m/caf\xc3\xa9 \\xFF\\xC3 a\\\\b\\n.flac");
}

// Ctrl-C, SIGTERM and SIGHUP stop a run as Cancel does.
TEST_F(CliTest, StopSignalsStopLikeCancel)
{
    // Enough audio that the run is still going when the first line arrives.
    const FlacImage minute = Encode({.seconds = 60});
    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i)
        files.push_back(Write("long" + std::to_string(i) + ".flac", minute.bytes));

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        std::vector<std::string> args = {"-j", "1"};
        args.insert(args.end(), files.begin(), files.end());
        const ProcessResult r = CliSignalledAtFirstLine(args, signal);
        EXPECT_EQ(r.status, 128 + signal);
        EXPECT_EQ(r.signal, 0); // it ended of itself, after its summary
        // The files judged keep their verdicts; a file in hand keeps its line
        // without one; files not started get no line; the summary counts lines.
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        ASSERT_LT(lines.size(), 21u) << r.out;
        const size_t started = lines.size() - 1;
        EXPECT_EQ(lines.back(), std::to_string(started) + " files, 0 errors");
        EXPECT_EQ(r.err,
                  "vellark-cli: stopped by " + std::string(sigabbrev_np(signal)).insert(0, "SIG") + " after "
                      + std::to_string(started) + " of 20 files\n");
        for (size_t i = 0; i < started; ++i) {
            const bool inHand = i + 1 == started && lines[i].ends_with(".flac...");
            EXPECT_TRUE(inHand || lines[i].ends_with("...OK")) << lines[i];
        }
    }

    // The same in JSON lines: a file in hand is "stopped".
    std::vector<std::string> args = {"-j", "2", "--format=jsonl"};
    args.insert(args.end(), files.begin(), files.end());
    const ProcessResult r = CliSignalledAtFirstLine(args, SIGTERM);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    const nlohmann::json summary = nlohmann::json::parse(lines.back());
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["files"], lines.size() - 1);
    EXPECT_EQ(summary["count"], 20);
    EXPECT_EQ(r.err, "vellark-cli: stopped by SIGTERM after " + std::to_string(lines.size() - 1) + " of 20 files\n");
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const nlohmann::json file = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(file["index"], i + 1);
        EXPECT_TRUE(file["verdict"] == "ok" || (file["verdict"] == "stopped" && file["error"].is_null())) << lines[i];
    }
}

// With -q a stop still tells how far the run came, and the file in hand gets
// no line: it did not fail.
TEST_F(CliTest, AQuietRunStoppedSaysHowFarItCame)
{
    const FlacImage minute = Encode({.seconds = 60});
    std::vector<std::string> args = {"-q", "-j", "1"};
    for (int i = 0; i < 5; ++i)
        args.push_back(Write("long" + std::to_string(i) + ".flac", minute.bytes));
    const std::string first = args[3];
    bool sent = false;
    const ProcessResult r
        = Cli(args, {.probe = [&](pid_t pid) {
                  std::error_code error;
                  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
                  for (auto it = std::filesystem::directory_iterator(fds, error);
                       !sent && !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
                      if (std::filesystem::read_symlink(it->path(), error).string() == first)
                          sent = kill(pid, SIGTERM) == 0;
                  }
                  return true;
              }});
    ASSERT_TRUE(sent);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    // The stop reaches the run at its next report tick, by when a slow build
    // may have begun the next file: how far it came is what both lines agree on.
    std::smatch said;
    ASSERT_TRUE(std::regex_match(r.err, said, std::regex("vellark-cli: stopped by SIGTERM after ([1-4]) of 5 files\n")))
        << r.err;
    EXPECT_EQ(r.out, said[1].str() + " files, 0 errors\n");
}

TEST_F(CliTest, ASecondStopSignalEndsTheProgramAtOnce)
{
    const FlacImage minute = Encode({.seconds = 60});
    std::vector<std::string> args = {kCli, "-j", "2"};
    for (int i = 0; i < 6; ++i)
        args.push_back(Write("long" + std::to_string(i) + ".flac", minute.bytes));

    // Both signals wait while the program is stopped, so neither can be
    // handled before the other has arrived. The lower number comes first.
    bool sent = false;
    const ProcessResult r = RunProcess(args, [&](pid_t pid, const std::string& out) {
        if (!sent && out.find('\n') != std::string::npos) {
            kill(pid, SIGSTOP);
            int status = 0;
            waitpid(pid, &status, WUNTRACED);
            kill(pid, SIGTERM);
            kill(pid, SIGHUP);
            kill(pid, SIGCONT);
            sent = true;
        }
    });
    EXPECT_EQ(r.signal, SIGTERM) << r.status;
    EXPECT_EQ(r.out.find(" files, "), std::string::npos) << r.out; // no summary
}

// A stop reaches the program in every phase: it ends of itself with the
// summary of what it did, as a stop during the run does.
TEST_F(CliTest, AStopDuringAScanEndsItAndScansNoFurtherPath)
{
    // Two trees named one after the other, a file in each folder; the stop
    // comes once the scan has entered a folder of the first.
    constexpr int kFolders = 2000;
    for (const char* tree : {"first", "second"})
        for (int i = 0; i < kFolders; ++i)
            Write(std::string(tree) + "/" + std::to_string(i) + "/x.flac", {});
    const std::string inside = m_dir / "first/";
    bool sent = false;
    const ProcessResult r
        = Cli({"--format=jsonl", "-j", "1", m_dir / "first", m_dir / "second"}, {.probe = [&](pid_t pid) {
                  std::error_code error;
                  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
                  for (auto it = std::filesystem::directory_iterator(fds, error);
                       !sent && !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
                      if (std::filesystem::read_symlink(it->path(), error).string().starts_with(inside))
                          sent = kill(pid, SIGTERM) == 0;
                  }
                  return true;
              }});
    ASSERT_TRUE(sent);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.signal, 0);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out; // no file was started
    const nlohmann::json summary = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(summary["files"], 0);
    EXPECT_LT(summary["count"], kFolders); // neither the first scan's end nor the second tree
    EXPECT_EQ(r.err, "vellark-cli: stopped by SIGTERM while scanning\n");
}

// A list is read before the handlers would once have been installed; a FIFO
// blocks its reader in open() until a writer comes, and in read() while the
// writer holds it open.
TEST_F(CliTest, AStopWhileAListIsReadEndsWithTheSummary)
{
    const std::string fifo = m_dir / "list.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string good = Write("good.flac", s_good->bytes);
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "in read" : "in open");
        // Holding both ends, the test is a writer that never finishes the list.
        const int held = writer ? open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
        if (writer) {
            ASSERT_EQ(write(held, (good + "\n").data(), good.size() + 1), static_cast<ssize_t>(good.size() + 1));
        }
        bool sent = false;
        const ProcessResult r = Cli({"--files-from", fifo}, {.probe = [&](pid_t pid) {
                                        if (!sent && BlockedIn(pid, writer ? SYS_read : SYS_openat))
                                            sent = kill(pid, SIGTERM) == 0;
                                        return true;
                                    }});
        if (held >= 0)
            close(held);
        EXPECT_EQ(r.status, 128 + SIGTERM);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, "0 files, 0 errors\n");
        EXPECT_EQ(r.err, "vellark-cli: stopped by SIGTERM while reading the list\n");
    }
}

// A stop that lands while a line waits for a stalled reader interrupts that
// write; the line is still written, and so is the summary.
TEST_F(CliTest, AStopWhileTheOutputIsBlockedLosesNoLine)
{
    std::vector<std::string> args = {"-j", "2"};
    constexpr size_t kFiles = 200; // a line each, far more than the small pipe holds
    for (size_t i = 0; i < kFiles; ++i)
        args.push_back(m_dir / (std::string(150, 'm') + std::to_string(i) + ".flac")); // missing: judged at once
    bool sent = false;
    const ProcessResult r = Cli(args, {.outputPipeSize = 4096, .probe = [&](pid_t pid) {
                                           if (!sent && WaitingToWrite(pid))
                                               sent = kill(pid, SIGTERM) == 0;
                                           return sent; // the output is read only after the stop
                                       }});
    EXPECT_TRUE(sent);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(r.signal, 0);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    const size_t started = lines.size() - 1;
    EXPECT_TRUE(r.err.ends_with("vellark-cli: stopped by SIGTERM after " + std::to_string(started) + " of 200 files\n"))
        << r.err.substr(r.err.size() - std::min<size_t>(r.err.size(), 300));
    EXPECT_TRUE(lines.back().starts_with(std::to_string(started) + " files, ")) << lines.back();
    for (size_t i = 0; i < started; ++i)
        EXPECT_TRUE(lines[i].starts_with("[" + std::to_string(i + 1) + "/" + std::to_string(kFiles) + "]\t"))
            << lines[i];
}

// A stop ends the run also when nobody ever reads the output: what the reader
// did not take, the summary with it, is given up, and standard error says so
// after how far the run came.
TEST_F(CliTest, AStopWhileNobodyReadsTheOutputGivesUpTheSummary)
{
    std::vector<std::string> args = {"-j", "2"};
    constexpr size_t kFiles = 200; // a line each, far more than the small pipe holds
    for (size_t i = 0; i < kFiles; ++i)
        args.push_back(m_dir / (std::string(150, 'm') + std::to_string(i) + ".flac")); // missing: judged at once
    bool sent = false;
    bool endless = false;
    HangGuard guard;
    const ProcessResult r = Cli(args, {.outputPipeSize = 4096, .probe = [&](pid_t pid) {
                                           // Nobody reads: a wait that neither the stop nor a
                                           // timeout ends never ends, before the stop or after it.
                                           if (!endless && WaitingForeverToWrite(pid))
                                               endless = kill(pid, SIGKILL) == 0;
                                           if (!sent && WaitingToWrite(pid))
                                               sent = kill(pid, SIGTERM) == 0;
                                           if (sent)
                                               guard.Watch(pid);
                                           return Exited(pid); // the output is read only once it is over
                                       }});
    ASSERT_FALSE(endless) << "it waits for the reader, and nothing but the reader ends that wait";
    ASSERT_TRUE(sent);
    EXPECT_FALSE(guard.Fired()) << "it waited on for the reader";
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out.find(" files, "), std::string::npos) << "a summary nobody read";
    static const std::regex kEnd(
        "vellark-cli: stopped by SIGTERM after [0-9]+ of 200 files\n"
        "vellark-cli: stopped while standard output was blocked; the summary is not written\n$");
    EXPECT_TRUE(std::regex_search(r.err, kEnd)) << r.err.substr(r.err.size() - std::min<size_t>(r.err.size(), 300));
}

// A list that names nothing it was meant to fails the run before any file is
// checked, with the reason on standard error.
TEST_F(CliTest, AListThatCannotBeTakenAsGivenFailsTheRun)
{
    const std::string a = Write("a.flac", s_good->bytes);
    const std::string b = Write("b.flac", s_good->bytes);
    const std::string nulList = a + '\0' + b + '\0'; // find -print0, -0 forgotten
    const std::string list = m_dir / "all.list";
    WriteFile(list, std::vector<uint8_t>(nulList.begin(), nulList.end()));
    const std::string nulMessage = "holds a NUL byte; NUL-separated lists need -0\n";
    struct Case {
        std::vector<std::string> args;
        ProcessSetup setup;
        std::string err;
    };
    const Case cases[] = {
        {{"--files-from", list}, {}, "vellark-cli: the list '" + list + "' " + nulMessage},
        {{b, "--files-from", "-"}, {.input = nulList}, "vellark-cli: the list '-' " + nulMessage},
        // A closed standard input is no empty list.
        {{"--files-from", "-"}, {.inputClosed = true}, "vellark-cli: cannot read the list '-': Bad file descriptor\n"},
        {{"-0", "--files-from", "-", b},
         {.inputClosed = true},
         "vellark-cli: cannot read the list '-': Bad file descriptor\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = Cli(c.args, c.setup);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// Lost output must not read as success, whenever the loss shows.
TEST_F(CliTest, OutputThatCannotBeWrittenExitsTwo)
{
    const std::string good = Write("good.flac", s_good->bytes);
    const std::string bad = Write("bad.flac", FlipFrameCrc(*s_good, s_good->FrameAt(1.0)));
    const std::vector<std::string> cases[] = {
        {good}, {"--format=jsonl", good}, {"-q", bad}, {"--version"}, {"--help"},
    };
    for (const auto& args : cases) {
        for (const char* output : {"/dev/full", ""}) {
            const ProcessResult r = Cli(args, {.outputFile = output});
            EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << " to '" << output << "'";
            EXPECT_TRUE(r.err.starts_with("vellark-cli: cannot write the output: ")) << r.err;
        }
    }
}

// A folder that could not be read makes the run fail even when every file
// found passed, and is named on standard error.
TEST_F(CliTest, UnreadableFoldersAreReportedAndFailTheRun)
{
    const std::string good = Write("music/good.flac", s_good->bytes);
    const std::string okLines = "[1/1]\t" + good + "...OK\n1 files, 0 errors\n";

    // A descriptor per folder level: a tree deeper than the process may hold.
    std::string deep = m_dir / "music";
    for (int i = 0; i < 40; ++i)
        deep += "/d";
    std::filesystem::create_directories(deep);
    const ProcessResult limited = RunProcess({"/usr/bin/prlimit", "--nofile=24:24", kCli, "-j", "1", m_dir / "music"});
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.out, okLines);
    EXPECT_TRUE(limited.err.starts_with("vellark-cli: cannot read folder '" + m_dir / "music/d/d/")) << limited.err;
    EXPECT_TRUE(limited.err.ends_with("': " + std::string(strerror(EMFILE)) + "\n")) << limited.err;
    std::filesystem::remove_all(m_dir / "music/d");

    // A folder without read permission; the superuser would read it anyway,
    // so it runs as nobody, where nobody may run the program.
    const std::string locked = m_dir / "music/locked\nfolder";
    std::filesystem::create_directory(locked);
    chmod(locked.c_str(), 0);
    chmod(m_dir.path().c_str(), 0755);
    std::vector<std::string> args = {kCli};
    if (geteuid() == 0)
        args = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kCli};
    std::vector<std::string> version = args;
    version.push_back("--version");
    if (RunProcess(version).status != 0)
        GTEST_SKIP() << "the program cannot be run without privileges from here";
    args.push_back(m_dir / "music");
    const ProcessResult r = RunProcess(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, okLines);
    EXPECT_EQ(r.err,
              "vellark-cli: cannot read folder '" + m_dir / "music/locked\\nfolder" + "': " + strerror(EACCES) + "\n");
    chmod(locked.c_str(), 0755);
}

// A name can neither forge a line nor reach the terminal raw.
TEST_F(CliTest, ControlBytesInNamesAreEscaped)
{
    const std::string odd = Write("x.flac...OK\n[9]\t\x1b[2Jback\\slash.flac", s_good->bytes);
    const ProcessResult r = Cli({m_dir.path().string()});
    EXPECT_EQ(r.out, "[1/1]\t" + m_dir / "x.flac...OK\\n[9]\t\\x1B[2Jback\\\\slash.flac...OK\n1 files, 0 errors\n");
    EXPECT_EQ(r.status, 0);

    // Nor can it show as another: bytes that are not UTF-8 and a character
    // that reorders text are shown as the window shows them.
    Write("other/a\xff b\xe2\x80\xae"
          "calf.flac",
          s_good->bytes);
    const ProcessResult shown = Cli({m_dir / "other"});
    EXPECT_EQ(shown.out, "[1/1]\t" + m_dir / "other/a\\xFF b\\xE2\\x80\\xAEcalf.flac...OK\n1 files, 0 errors\n");
}

TEST_F(CliTest, FilesFromReadsAListOfPathsToo)
{
    const std::string a = Write("a.flac", s_good->bytes);
    const std::string b = Write("b.flac", s_good->bytes);
    const std::string inner = Write("folder/inner.flac", s_good->bytes);
    const std::string newline = Write("new\nline.flac", s_good->bytes);
    const std::string list = m_dir / "list.txt";
    std::ofstream(list) << a << "\n\n"
                        << m_dir / "folder"
                        << "\n";

    auto expect = [](const std::vector<std::string>& shown) {
        std::string out;
        for (size_t i = 0; i < shown.size(); ++i) {
            out += '['; // appended, not prepended: GCC 12 warns on "[" + string (-Wrestrict)
            out += std::to_string(i + 1) + "/" + std::to_string(shown.size()) + "]\t" + shown[i] + "...OK\n";
        }
        return out + std::to_string(shown.size()) + " files, 0 errors\n";
    };
    const std::string nulList = newline + std::string(1, '\0') + a; // the last entry without its NUL
    const std::string escaped = m_dir / "new\\nline.flac";
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> input;
        std::string out;
    };
    const Case cases[] = {
        {{"--files-from", list, b}, {}, expect({b, a, inner})}, // PATH arguments first; empty lines name nothing
        {{"--files-from=-", "-j", "3"}, a + "\n" + m_dir / "folder", expect({a, inner})},
        {{"-0", "--files-from", "-"}, nulList, expect({escaped, a})},
        {{"--null", "--files-from", "-", b}, nulList + '\0', expect({b, escaped, a})},
        {{"--files-from", "-"}, "", expect({})},
    };
    for (const Case& c : cases) {
        const ProcessResult r = Cli(c.args, {.input = c.input});
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0);
    }

    for (const std::string& unreadable : {m_dir / "missing.txt", m_dir / "folder"}) {
        const ProcessResult r = Cli({"--files-from", unreadable});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("vellark-cli: cannot read the list '" + unreadable + "': ")) << r.err;
    }
}

// A file reached twice, by its own name, by its folder or by a link beside it,
// is checked and counted once; standard error tells of the second.
TEST_F(CliTest, EachFileIsQueuedOnce)
{
    const std::string a = Write("album/a.flac", s_good->bytes);
    const std::string b = Write("album/b.flac", s_good->bytes);
    const std::string album = m_dir / "album";
    const std::string link = m_dir / "album/link.flac";
    std::filesystem::create_symlink("a.flac", link);
    const std::string hard = m_dir / "hard.flac"; // a name of its own
    std::filesystem::create_hard_link(a, hard);
    auto told = [](const std::vector<std::string>& paths) {
        std::string err;
        for (const std::string& path : paths)
            err += "vellark-cli: already queued: '" + path + "'\n";
        return err;
    };
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> input;
        std::vector<std::string> checked;
        std::vector<std::string> again;
    };
    const Case cases[] = {
        {{a, a}, {}, {a}, {a}},
        {{a, m_dir / "album/../album/a.flac", hard}, {}, {a, hard}, {m_dir / "album/../album/a.flac"}},
        {{album, a}, {}, {a, b}, {link, a}},
        {{b, album}, {}, {b, a}, {b, link}},
        {{link, a}, {}, {link}, {a}},
        {{"--files-from", "-", a}, album + "\n" + a + "\n", {a, b}, {a, link, a}},
    };
    for (const Case& c : cases) {
        const ProcessResult r = Cli(c.args, {.input = c.input});
        std::string out;
        for (size_t i = 0; i < c.checked.size(); ++i) {
            out += '[';
            out += std::to_string(i + 1) + "/" + std::to_string(c.checked.size()) + "]\t" + c.checked[i] + "...OK\n";
        }
        out += std::to_string(c.checked.size()) + " files, 0 errors\n";
        EXPECT_EQ(r.out, out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, told(c.again)) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0);
    }

    // Nor is the second one of the JSON lines: one object, one file counted.
    const ProcessResult json = Cli({"--format=jsonl", a, a});
    const std::vector<std::string> lines = Lines(json.out);
    ASSERT_EQ(lines.size(), 2u) << json.out;
    EXPECT_NE(lines[1].find(R"("files":1,"count":1,)"), std::string::npos) << lines[1];
    EXPECT_EQ(json.err, told({a}));

    // A file that cannot be opened is the same file beside its folder.
    const std::string locked = Write("album/locked.flac", s_good->bytes);
    chmod(locked.c_str(), 0);
    const ProcessResult r = Cli({album, locked});
    EXPECT_EQ(Lines(r.out).back().substr(0, 8), "3 files,");
    EXPECT_NE(r.err.find(told({locked})), std::string::npos) << r.err;
}

TEST_F(CliTest, JsonLinesHoldAnObjectPerFileAndTheSummary)
{
    const FlacImage noMd5 = Encode({.seconds = 2, .md5 = false});
    const FrameInfo& crcFrame = s_good->FrameAt(1.5);
    const FrameInfo& cutFrame = noMd5.FrameAt(1.2);
    const std::string good = Write("1 good.flac", s_good->bytes);
    const std::string crc = Write("2 crc.flac", FlipFrameCrc(*s_good, crcFrame));
    const std::string md5 = Write("3 md5.flac", FlipStoredMd5(*s_good));
    const std::string cut = Write("4 cut.flac", CutAt(noMd5, cutFrame.offset)); // at a frame's end
    const std::string missing = m_dir / "5 missing.flac";
    const std::string utf8 = Write("6 caf\xc3\xa9\nline.flac", s_good->bytes);
    const std::string bytes = Write("7 \xff\xfe back\\slash.flac", s_good->bytes);
    const std::vector<std::string> paths = {good, crc, md5, cut, missing, utf8, bytes};

    std::vector<std::string> args = {"--format=jsonl", "-j", "1"};
    args.insert(args.end(), paths.begin(), paths.end());
    const ProcessResult r = Cli(args);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 8u) << r.out;

    const int64_t total = static_cast<int64_t>(s_good->totalSamples);
    struct Expected {
        const char* verdict;
        std::optional<std::string> error;
        std::optional<double> seconds;
        int64_t samples;
    };
    const Expected expected[] = {
        {"ok", {}, {}, total},
        {"failed", "ERROR_FRAME_CRC_MISMATCH @ 0m 1s", crcFrame.firstSample / 44100.0, -1},
        {"failed", "ERROR_MD5_CHECK", {}, total},
        {"failed", "ERROR_TRUNCATED @ 0m 1s", cutFrame.firstSample / 44100.0,
         static_cast<int64_t>(cutFrame.firstSample)},
        {"failed", "FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE", {}, 0},
        {"ok", {}, {}, total},
        {"ok", {}, {}, total},
    };
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const nlohmann::json file = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(file["type"], "file");
        EXPECT_EQ(file["index"], i + 1);
        EXPECT_EQ(file["count"], paths.size());
        EXPECT_EQ(file["verdict"], expected[i].verdict);
        if (expected[i].error)
            EXPECT_EQ(file["error"], *expected[i].error);
        else
            EXPECT_TRUE(file["error"].is_null());
        if (expected[i].seconds)
            EXPECT_NEAR(file["position_seconds"].get<double>(), *expected[i].seconds, 0.001);
        else
            EXPECT_TRUE(file["position_seconds"].is_null());
        if (expected[i].samples >= 0)
            EXPECT_EQ(file["samples_decoded"], expected[i].samples);
        else // the frame after the damage was delivered too, then stopped the decoder
            EXPECT_GT(file["samples_decoded"].get<int64_t>(), static_cast<int64_t>(crcFrame.firstSample));
        if (i + 1 < paths.size()) {
            EXPECT_EQ(file["path"], paths[i]); // UTF-8, control bytes too, as a plain string
            EXPECT_FALSE(file.contains("path_bytes"));
        }
    }
    const nlohmann::json odd = nlohmann::json::parse(lines[6]);
    EXPECT_EQ(odd["path"], m_dir / "7 \\xFF\\xFE back\\\\slash.flac");
    EXPECT_EQ(odd["path_bytes"], Base64(bytes));
    EXPECT_EQ(nlohmann::json::parse(WithoutTimes(lines[7] + "\n")),
              nlohmann::json::parse(
                  R"({"type":"summary","files":7,"count":7,"errors":4,"failed":[2,3,4,5],"unreadable_folders":0,)"
                  R"("version":")" VELLARK_VERSION "\"}"));

    // The same objects for any number of workers.
    args[2] = "3";
    EXPECT_EQ(WithoutTimes(Cli(args).out), WithoutTimes(r.out));
}

} // namespace

namespace {

// --strict: a format finding fails a file the plain check passes, damage keeps
// its name, and a stream without a signature passes as OK_UNVERIFIED; in JSON
// lines the "md5" field tells the two passes apart. Without --strict nothing changes.
TEST_F(CliTest, StrictNamesFindingsAndPassesUnsignedStreamsUnverified)
{
    const std::string good = Write("good.flac", s_good->bytes);
    const std::string unsigned_ = Write("unsigned.flac", Encode({.seconds = 1, .md5 = false}).bytes);
    std::vector<MetadataBlock> blocks = Blocks(*s_good);
    blocks.push_back({.type = 1, .body = {0, 1, 0, 0}}); // padding that is not zero
    const std::string padded = Write("padded.flac", WithBlocks(*s_good, blocks));
    const std::string damaged = Write("damaged.flac", FlipFrameCrc(*s_good, s_good->FrameAt(1.0)));
    const std::vector<std::string> files = {good, unsigned_, padded, damaged};

    std::vector<std::string> args = {"--strict", "-j", "2"};
    args.insert(args.end(), files.begin(), files.end());
    ProcessResult r = Cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "[1/4]\t" + good + "...OK\n[2/4]\t" + unsigned_ + "...OK_UNVERIFIED\n[3/4]\t" + padded
                  + "...ERROR_PADDING_NOT_ZERO\n[4/4]\t" + damaged
                  + "...ERROR_FRAME_CRC_MISMATCH @ 0m 0s\n4 files, 2 errors [3,4]\n");

    r = Cli(files);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "[1/4]\t" + good + "...OK\n[2/4]\t" + unsigned_ + "...OK\n[3/4]\t" + padded + "...OK\n[4/4]\t" + damaged
                  + "...ERROR_FRAME_CRC_MISMATCH @ 0m 0s\n4 files, 1 errors [4]\n");

    EXPECT_EQ(Cli({"--strict", good, unsigned_}).status, 0);

    args = {"--strict", "--format=jsonl"};
    args.insert(args.end(), files.begin(), files.end());
    r = Cli(args);
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    const char* verdicts[] = {"ok", "ok", "failed", "failed"};
    const nlohmann::json md5[] = {"verified", "unstated", nullptr, nullptr};
    for (size_t i = 0; i < 4; ++i) {
        const nlohmann::json file = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(file["verdict"], verdicts[i]) << lines[i];
        EXPECT_EQ(file["md5"], md5[i]) << lines[i];
    }
    EXPECT_EQ(nlohmann::json::parse(lines[2])["error"], "ERROR_PADDING_NOT_ZERO");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["position_seconds"], nullptr);
    EXPECT_EQ(nlohmann::json::parse(lines[4])["errors"], 2);
    EXPECT_FALSE(nlohmann::json::parse(Lines(Cli({"--format=jsonl", good}).out)[0]).contains("md5"));
}

} // namespace

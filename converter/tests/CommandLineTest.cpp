// Runs the real quarnel binary: argument handling, messages, exit status and the files it leaves.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace quarnel {
namespace {

    namespace fs = std::filesystem;
    using namespace std::string_literals;

    // Expected on standard output, with exit status 0, whenever the argument count is wrong; it
    // comes before the environment is checked.
    const std::string kUsage = "Usage: quarnel <infile> [outfile]>\n"
                               "Converts characters in textfile from Windows ANSI to Windows OEM codepage\n";

    // 1252 text with CR LF, an end-of-file mark, a NUL and letters, quotes and a sign 850 lacks.
    const std::string kText = "Gr\xFC\xDF"
                              "e \x93ok\x94\r\n\x1A\0A\x80\xC0"s;
    // Split literals keep a hex escape such as \xDF from swallowing the following 'e'. The s
    // suffix keeps the embedded NUL and the bytes after it in the string. Bytes below 0x80 stay as
    // they are, and the euro sign, which 850 lacks, becomes 0x3F.
    const std::string kTextIn850 = "Gr\x81\xE1"
                                   "e \x22ok\x22\r\n\x1A\0A\x3F\xB7"s;

    // Pins both pages so that results do not depend on the locale of the machine running the
    // tests; every case uses it unless it names its own environment.
    const test::Environment k1252To850 = {{"QUARNEL_ACP", "1252"}, {"QUARNEL_OEMCP", "850"}};

    struct CliCase {
        const char* name;
        // Relative names resolve in the case's own temporary folder.
        std::vector<std::string> args;             // relative names resolve in a fresh folder
        std::map<std::string, std::string> before; // a name ending in '/' is a folder, in '|' a FIFO
        // The expected process exit status.
        int exitStatus;
        // The exact standard output expected; standard error must always be empty.
        std::string out;
        // Only the names listed here are checked; others in the folder are ignored.
        std::map<std::string, std::optional<std::string>> after; // nullopt: must not exist
        test::Environment environment = k1252To850;
        // When set, the binary's standard input is a pipe carrying this text, which /dev/stdin
        // then names.
        std::optional<std::string> input = std::nullopt; // standard input through a pipe
    };

    // PrintToStringParamName uses this output as the test name, so each case name must be a valid
    // gtest name and unique within its suite.
    void PrintTo(const CliCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    // Creates the listed entries in dir. A trailing '/' makes a folder and a trailing '|' a FIFO;
    // content is ignored for both. Any other name becomes a regular file with that content.
    void Prepare(const test::TempDir& dir, const std::map<std::string, std::string>& files)
    {
        for (const auto& [name, content] : files) {
            if (name.ends_with('/')) {
                fs::create_directory(dir / name);
            } else if (name.ends_with('|')) {
                // The '|' is stripped before mkfifo. A failing ASSERT here ends only this helper,
                // not the calling test, though the test is still marked failed.
                ASSERT_EQ(mkfifo((dir / name.substr(0, name.size() - 1)).c_str(), 0666), 0) << name;
            } else {
                test::WriteFile(dir / name, content);
            }
        }
    }

    // A nullopt entry must be absent; any other entry must exist and match its content byte for
    // byte.
    void ExpectFiles(const test::TempDir& dir, const std::map<std::string, std::optional<std::string>>& files)
    {
        for (const auto& [name, content] : files) {
            if (!content) {
                EXPECT_FALSE(fs::exists(dir / name)) << name;
            } else {
                // ASSERT so that a missing file is reported once and never read.
                ASSERT_TRUE(fs::exists(dir / name)) << name;
                EXPECT_EQ(test::ReadFile(dir / name), *content) << name;
            }
        }
    }

    class CommandLineTest : public testing::TestWithParam<CliCase> { };

    TEST_P(CommandLineTest, Runs)
    {
        const CliCase& c = GetParam();
        // Each case gets an empty folder of its own, so files left by one case cannot affect
        // another.
        const test::TempDir dir;
        Prepare(dir, c.before);

        const test::ProcessResult result
            = test::RunQuarnel(c.args,
                               {.environment = c.environment, .workingDirectory = dir.path(), .input = c.input});

        EXPECT_EQ(result.status, c.exitStatus);
        EXPECT_EQ(result.out, c.out);
        // Every message, including errors, is expected on standard output, so anything on standard
        // error fails the case.
        EXPECT_EQ(result.err, "");
        ExpectFiles(dir, c.after);
    }

    // Wrong argument counts print usage, exit 0 and touch no file. A bad code-page variable is
    // reported before any file is opened, and a missing infile never leads to an outfile being
    // created.
    INSTANTIATE_TEST_SUITE_P(
        Arguments, CommandLineTest,
        testing::Values(
            CliCase{"NoArgument", {}, {{"in.txt", kText}}, 0, kUsage, {{"in.txt", kText}}},
            CliCase{"ThreeArguments",
                    {"in.txt", "out.txt", "third.txt"},
                    {{"in.txt", kText}, {"out.txt", "old"}},
                    0,
                    kUsage,
                    {{"in.txt", kText}, {"out.txt", "old"}, {"third.txt", std::nullopt}}},
            CliCase{"UsageComesBeforeABadVariable", {}, {}, 0, kUsage, {}, {{"QUARNEL_ACP", "abc"}}},
            CliCase{"MissingInfile",
                    {"missing.txt"},
                    {},
                    1,
                    "Failed to open 'missing.txt'.\n",
                    {{"missing.txt", std::nullopt}}},
            CliCase{"MissingInfileCreatesNoOutfile",
                    {"missing.txt", "out.txt"},
                    {},
                    1,
                    "Failed to open 'missing.txt'.\n",
                    {{"out.txt", std::nullopt}}},
            CliCase{"OutfileInMissingFolder",
                    {"in.txt", "nodir/out.txt"},
                    {{"in.txt", kText}},
                    1,
                    "Failed to open 'nodir/out.txt'.\n",
                    {{"in.txt", kText}}},
            CliCase{"FolderAsInfileInPlace", {"folder"}, {{"folder/", ""}}, 1, "Failed to open 'folder'.\n", {}},
            CliCase{"BadVariableOpensNoFile",
                    {"in.txt"},
                    {{"in.txt", kText}},
                    1,
                    "QUARNEL_OEMCP='99' is not a supported OEM code page.\n",
                    {{"in.txt", kText}},
                    {{"QUARNEL_ACP", "1252"}, {"QUARNEL_OEMCP", "99"}}},
            CliCase{"BadVariableComesBeforeMissingFile",
                    {"missing.txt"},
                    {},
                    1,
                    "QUARNEL_ACP='abc' is not a supported ANSI code page.\n",
                    {},
                    {{"QUARNEL_ACP", "abc"}}}),
        testing::PrintToStringParamName());

    // Successful runs in place, into a new outfile and into a longer or shorter existing one,
    // which ends up exactly the converted length. Two names for one file count as in place. Failed
    // opens, reads and writes leave the outfile as it was. /proc/self/mem fails on its first read,
    // so in place the message names offset 0. /dev/null as outfile is written to without being
    // cut.
    INSTANTIATE_TEST_SUITE_P(
        Files, CommandLineTest,
        testing::Values(
            CliCase{"InPlace", {"in.txt"}, {{"in.txt", kText}}, 0, "", {{"in.txt", kTextIn850}}},
            CliCase{"NewOutfile",
                    {"in.txt", "out.txt"},
                    {{"in.txt", kText}},
                    0,
                    "",
                    {{"in.txt", kText}, {"out.txt", kTextIn850}}},
            CliCase{"SameFileTwice", {"in.txt", "in.txt"}, {{"in.txt", kText}}, 0, "", {{"in.txt", kTextIn850}}},
            CliCase{"SameFileByTwoNames", {"in.txt", "./in.txt"}, {{"in.txt", kText}}, 0, "", {{"in.txt", kTextIn850}}},
            CliCase{"LongerOutfileIsCut",
                    {"in.txt", "out.txt"},
                    {{"in.txt", kText}, {"out.txt", std::string(1000, 'x')}},
                    0,
                    "",
                    {{"out.txt", kTextIn850}}},
            CliCase{"ShorterOutfileIsOverwritten",
                    {"in.txt", "out.txt"},
                    {{"in.txt", kText}, {"out.txt", "xy"}},
                    0,
                    "",
                    {{"out.txt", kTextIn850}}},
            CliCase{"EmptyInPlace", {"in.txt"}, {{"in.txt", ""}}, 0, "", {{"in.txt", ""}}},
            CliCase{"EmptyIntoLongerOutfile",
                    {"in.txt", "out.txt"},
                    {{"in.txt", ""}, {"out.txt", "old content"}},
                    0,
                    "",
                    {{"out.txt", ""}}},
            CliCase{"EmptyIntoNewOutfile", {"in.txt", "out.txt"}, {{"in.txt", ""}}, 0, "", {{"out.txt", ""}}},
            // A failed read must not cost the outfile what the run never got to overwrite.
            CliCase{"FolderAsInfileLeavesOutfile",
                    {"folder", "out.txt"},
                    {{"folder/", ""}, {"out.txt", "precious"}},
                    1,
                    "Failed to open 'folder'.\n",
                    {{"out.txt", "precious"}}},
            CliCase{"FolderAsInfileCreatesNoOutfile",
                    {"folder", "out.txt"},
                    {{"folder/", ""}},
                    1,
                    "Failed to open 'folder'.\n",
                    {{"out.txt", std::nullopt}}},
            // Reading this file fails at its first byte: nothing is mapped at address 0.
            CliCase{"ReadErrorLeavesOutfile",
                    {"/proc/self/mem", "out.txt"},
                    {{"out.txt", "precious"}},
                    1,
                    "Failed to read '/proc/self/mem'.\n",
                    {{"out.txt", "precious"}}},
            // In place, the file stays as it was before the first byte that could not be read.
            CliCase{"ReadErrorInPlaceSaysHowFar",
                    {"/proc/self/mem"},
                    {},
                    1,
                    "Failed to read '/proc/self/mem'.\nbytes before offset 0 are converted\n",
                    {}},
            CliCase{"FullDevice",
                    {"in.txt", "/dev/full"},
                    {{"in.txt", kText}},
                    1,
                    "Failed to write '/dev/full'.\n",
                    {{"in.txt", kText}}},
            CliCase{
                "NullDeviceIsNoFileToCut", {"in.txt", "/dev/null"}, {{"in.txt", kText}}, 0, "", {{"in.txt", kText}}}),
        testing::PrintToStringParamName());

    // In place needs a regular file: a pipe or FIFO would feed our own output back to us or wait
    // for ever for a writer. Converting from one into a second file is fine.
    INSTANTIATE_TEST_SUITE_P(
        SpecialFiles, CommandLineTest,
        testing::Values(
            CliCase{"InPlaceOnPipe", {"/dev/stdin"}, {}, 1, "Failed to open '/dev/stdin'.\n", {}, k1252To850, kText},
            CliCase{"SameFileTwiceOnPipe",
                    {"/dev/stdin", "/dev/stdin"},
                    {},
                    1,
                    "Failed to open '/dev/stdin'.\n",
                    {},
                    k1252To850,
                    kText},
            CliCase{"InPlaceOnFifo", {"fifo"}, {{"fifo|", ""}}, 1, "Failed to open 'fifo'.\n", {}},
            CliCase{"InPlaceOnDevice", {"/dev/null"}, {}, 1, "Failed to open '/dev/null'.\n", {}},
            CliCase{"PipeIntoSecondFile",
                    {"/dev/stdin", "out.txt"},
                    {{"out.txt", std::string(100, 'x')}},
                    0,
                    "",
                    {{"out.txt", kTextIn850}},
                    k1252To850,
                    kText}),
        testing::PrintToStringParamName());

    // LANG picks both pages; here Russian gives 1251/866, which turns 0xC0 into 0x80 and the
    // ellipsis into 0x3A, as in ConvertCharTest. LC_ALL takes priority over LANG, and with no
    // locale at all the accented letters fall back to plain 'A' and 'O'. QUARNEL_OEMCP with an
    // English locale must give the same bytes as the German case.
    INSTANTIATE_TEST_SUITE_P(
        CodePages, CommandLineTest,
        testing::Values(
            CliCase{"LangRussian",
                    {"in.txt"},
                    {{"in.txt", "\xC0\xE0\x85"}},
                    0,
                    "",
                    {{"in.txt", "\x80\xA0\x3A"}},
                    {{"LANG", "ru_RU.UTF-8"}}},
            CliCase{"LcAllBeforeLang",
                    {"in.txt"},
                    {{"in.txt", "\xC0\xD8"}},
                    0,
                    "",
                    {{"in.txt", "\xB7\x9D"}},
                    {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}},
            CliCase{"NoLocaleMeans1252And437", {"in.txt"}, {{"in.txt", "\xC0\xD8"}}, 0, "", {{"in.txt", "AO"}}, {}},
            CliCase{"VariableBeforeLocale",
                    {"in.txt"},
                    {{"in.txt", "\xC0\xD8"}},
                    0,
                    "",
                    {{"in.txt", "\xB7\x9D"}},
                    {{"QUARNEL_OEMCP", "850"}, {"LANG", "en_US.UTF-8"}}}),
        testing::PrintToStringParamName());

    // Root passes every permission check, so these run as a user the kernel holds to them.
    TEST(CommandLinePermissionTest, ReadOnlyFilesAreReportedAndLeftAlone)
    {
        // Without such a run every check below would pass trivially, so the test is skipped
        // instead.
        if (!test::UnprivilegedRunAvailable()) {
            GTEST_SKIP() << "cannot run the binary as an unprivileged user here";
        }
        const struct {
            const char* what;
            std::vector<std::string> args;
            std::string out;
        } cases[] = {
            {"read-only infile in place", {"in.txt"}, "Failed to open 'in.txt'.\n"},
            {"read-only outfile", {"in.txt", "out.txt"}, "Failed to open 'out.txt'.\n"},
        };
        for (const auto& c : cases) {
            const test::TempDir dir;
            Prepare(dir, {{"in.txt", kText}, {"out.txt", "old"}});
            // Both files become read-only for everyone. In place, in.txt fails to open; with two
            // names, out.txt fails to open. Either way both files must keep their old text.
            for (const char* name : {"in.txt", "out.txt"}) {
                fs::permissions(dir / name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
            }

            const test::ProcessResult result = test::RunQuarnel(
                c.args, {.environment = k1252To850, .workingDirectory = dir.path(), .asUnprivilegedUser = true});

            EXPECT_EQ(result.status, 1) << c.what;
            EXPECT_EQ(result.out, c.out) << c.what;
            EXPECT_EQ(result.err, "") << c.what;
            ExpectFiles(dir, {{"in.txt", kText}, {"out.txt", "old"}});
        }
    }

    // Another program renames a new file over infile while quarnel runs, just after quarnel opened
    // it. In place, the converted text must go into the file that was read and nowhere else; when
    // two names meant one file and no longer do, nothing is written at all.
    TEST(CommandLineRenameTest, InPlaceStaysWithTheFileItRead)
    {
        const struct {
            const char* what;
            std::vector<std::string> args;
            int exitStatus;
            std::string out;
            std::string readFileAfter; // the file in.txt named at the start
        } cases[] = {
            {"one argument", {"in.txt"}, 0, "", kTextIn850},
            {"the same name twice", {"in.txt", "in.txt"}, 1, "Failed to open 'in.txt'.\n", kText},
        };
        for (const auto& c : cases) {
            const test::TempDir dir;
            Prepare(dir, {{"in.txt", kText}, {"new.txt", "new text \xE4"}});
            // read.txt stays a name for the file in.txt named at the start, even after new.txt is
            // renamed over in.txt.
            fs::create_hard_link(dir / "in.txt", dir / "read.txt");
            bool renamed = false;
            // The binary is held just after it opens in.txt, and the rename runs while it is held,
            // so the name now points at a different file from the open one.
            const test::ProcessSetup options{.environment = k1252To850,
                                             .workingDirectory = dir.path(),
                                             .holdAfterOpening = "in.txt",
                                             .whileHeld = [&] {
                                                 fs::rename(dir / "new.txt", dir / "in.txt");
                                                 renamed = true;
                                             }};

            const test::ProcessResult result = test::RunQuarnel(c.args, options);

            // Without this, the binary could have finished before the rename and the checks below
            // would test nothing.
            ASSERT_TRUE(renamed) << c.what;
            EXPECT_EQ(result.status, c.exitStatus) << c.what;
            EXPECT_EQ(result.out, c.out) << c.what;
            // in.txt must still hold the new text unconverted in both cases. The file that was
            // read is converted with one argument, but left alone when the same name was given
            // twice and the two names no longer lead to one file.
            ExpectFiles(dir, {{"in.txt", "new text \xE4"}, {"read.txt", c.readFileAfter}});
        }
    }

    // 1 << 20 = 1048576 bytes.
    constexpr std::size_t kMiB = 1 << 20;

    // 'x' with a umlauts (0xE4, 0x84 in 850) over the given [first, end) ranges.
    std::string Text(std::size_t size, const std::vector<std::pair<std::size_t, std::size_t>>& aUmlauts)
    {
        std::string text(size, 'x');
        for (const auto& [first, end] : aUmlauts) {
            // Each range is replaced by the same number of 0xE4 bytes, so the string keeps its
            // size; end must not be smaller than first.
            text.replace(first, end - first, end - first, '\xE4');
        }
        return text;
    }

    struct Expected {
        std::size_t converted; // how many leading bytes are in their converted form
        std::size_t length;
    };

    // Expects converted <= length. For example, {2 MiB, 3 MiB} gives all 3145728 bytes, with 0xE4
    // turned into 0x84 in the first 2097152 only.
    std::string ConvertedUpTo(const std::string& text, const Expected& e)
    {
        std::string result = text.substr(0, e.length);
        std::replace(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(e.converted), '\xE4', '\x84');
        return result;
    }

    struct LimitCase {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::size_t, std::size_t>> aUmlauts; // in 3 MiB of 'x'
        // Bytes the binary may write to a file before writes start failing.
        std::uint64_t limit;
        int exitStatus;
        std::string out;
        std::map<std::string, Expected> after; // in.txt's text, converted in part
    };

    void PrintTo(const LimitCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    // Beyond the file size limit a write fails like any other instead of ending quarnel with a
    // signal. In place the file then holds converted bytes up to the offset named and the bytes
    // read from there on; the offset is exact even where a write got only part of its bytes out.
    class FileSizeLimitTest : public testing::TestWithParam<LimitCase> { };

    TEST_P(FileSizeLimitTest, FailsToWriteAndSaysHowFar)
    {
        const LimitCase& c = GetParam();
        const test::TempDir dir;
        const std::string text = Text(3 * kMiB, c.aUmlauts);
        test::WriteFile(dir / "in.txt", text);

        const test::ProcessResult result
            = test::RunQuarnel(c.args,
                               {.environment = k1252To850, .workingDirectory = dir.path(), .fileSizeLimit = c.limit});

        // The run must end with an exit status, not be ended by a signal.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, c.exitStatus);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        for (const auto& [name, expected] : c.after) {
            // Compared with == so that a mismatch does not print two 3 MiB strings; the message
            // names the expected offset instead.
            EXPECT_TRUE(test::ReadFile(dir / name) == ConvertedUpTo(text, expected))
                << name << " is not converted exactly up to " << expected.converted;
        }
    }

    // One range covering all 3 MiB, so every byte changes.
    const std::vector<std::pair<std::size_t, std::size_t>> kAllUmlauts = {{0, 3 * kMiB}};

    // The offsets come from the ranges: 2 * 1048576 = 2097152, and 1048576 + 5000 = 1053576. When
    // the bytes from kMiB + 4990 to kMiB + 5010 are 'x', the offset runs ten bytes past the limit,
    // to 1053586. In ChangeBeyondTheLimit the first change above the limit starts at 2097152 +
    // 524288 + 10 = 2621450. In SecondFile the outfile keeps the 2097152 bytes written before the
    // limit.
    INSTANTIATE_TEST_SUITE_P(Writes, FileSizeLimitTest,
                             testing::Values(
                                 // As under `ulimit -f 2048`: the write that starts at the limit fails.
                                 LimitCase{"LimitBetweenChunks",
                                           {"in.txt"},
                                           kAllUmlauts,
                                           2 * kMiB,
                                           1,
                                           "Failed to write 'in.txt'.\nbytes before offset 2097152 are converted\n",
                                           {{"in.txt", {2 * kMiB, 3 * kMiB}}}},
                                 LimitCase{"SameNameTwice",
                                           {"in.txt", "in.txt"},
                                           kAllUmlauts,
                                           2 * kMiB,
                                           1,
                                           "Failed to write 'in.txt'.\nbytes before offset 2097152 are converted\n",
                                           {{"in.txt", {2 * kMiB, 3 * kMiB}}}},
                                 LimitCase{"WritePartlyDone",
                                           {"in.txt"},
                                           kAllUmlauts,
                                           kMiB + 5000,
                                           1,
                                           "Failed to write 'in.txt'.\nbytes before offset 1053576 are converted\n",
                                           {{"in.txt", {kMiB + 5000, 3 * kMiB}}}},
                                 // The ten bytes after the limit need no change, so they count as converted.
                                 LimitCase{"WritePartlyDoneBeforeBytesThatStay",
                                           {"in.txt"},
                                           {{0, kMiB + 4990}, {kMiB + 5010, 3 * kMiB}},
                                           kMiB + 5000,
                                           1,
                                           "Failed to write 'in.txt'.\nbytes before offset 1053586 are converted\n",
                                           {{"in.txt", {kMiB + 5010, 3 * kMiB}}}},
                                 LimitCase{"ChangeBeyondTheLimit",
                                           {"in.txt"},
                                           {{0, 100}, {2 * kMiB + kMiB / 2 + 10, 2 * kMiB + kMiB / 2 + 110}},
                                           2 * kMiB,
                                           1,
                                           "Failed to write 'in.txt'.\nbytes before offset 2621450 are converted\n",
                                           {{"in.txt", {2 * kMiB + kMiB / 2 + 10, 3 * kMiB}}}},
                                 // Only what changes is written, so a file beyond the limit converts if its changes lie
                                 // below it.
                                 LimitCase{"ChangesBelowTheLimit",
                                           {"in.txt"},
                                           {{0, 100}, {kMiB, kMiB + 100}},
                                           2 * kMiB,
                                           0,
                                           "",
                                           {{"in.txt", {3 * kMiB, 3 * kMiB}}}},
                                 // Into a second file the run stops as on a full disk: the outfile is not cut.
                                 LimitCase{"SecondFile",
                                           {"in.txt", "out.txt"},
                                           kAllUmlauts,
                                           2 * kMiB,
                                           1,
                                           "Failed to write 'out.txt'.\n",
                                           {{"in.txt", {0, 3 * kMiB}}, {"out.txt", {2 * kMiB, 2 * kMiB}}}}),
                             testing::PrintToStringParamName());

    // Returns up to length bytes starting at offset, fewer at the end of the file, and an empty
    // string if open or pread fails. pread leaves no file position to worry about.
    std::string ReadAt(const fs::path& path, off_t offset, std::size_t length)
    {
        std::string bytes(length, '\0');
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), length, offset);
        if (fd >= 0) {
            close(fd);
        }
        bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return bytes;
    }

    // Zero or negative times gives an empty string.
    std::string Repeat(const std::string& piece, int times)
    {
        std::string text;
        for (int i = 0; i < times; ++i) {
            text += piece;
        }
        return text;
    }

    // In place only the pages whose bytes change are written: the holes of a sparse file stay
    // holes, and a file that needs no change is not written at all, so it keeps its time stamp.
    TEST(CommandLineInPlaceTest, WritesOnlyWhatChanges)
    {
        // A 256 MiB file is mostly holes, with data only at the start and at kMiddle, 100 bytes
        // past a MiB boundary, so the middle data starts part-way into a page.
        constexpr off_t kSize = 256 * kMiB;
        constexpr off_t kMiddle = 128 * kMiB + 100;
        // The s suffix keeps the trailing NUL. Every byte here is below 0x80, so nothing changes
        // under 1252/850.
        const std::string plain = "plain text\r\n\0"s;
        const struct {
            const char* what;
            std::string piece;
            std::string pieceAfter;
            bool keepsTime;
        } contents[] = {
            {"text", kText, kTextIn850, false},
            {"ASCII and NULs", plain, plain, true},
        };
        // In place is reached both with one name and with the same name twice; both must behave
        // alike.
        const std::vector<std::string> argLists[] = {{"in.txt"}, {"in.txt", "in.txt"}};
        for (const auto& content : contents) {
            for (const std::vector<std::string>& args : argLists) {
                const std::string what = content.what + (args.size() == 2 ? ", same name twice"s : ""s);
                const std::string atStart = Repeat(content.piece, 200);
                const std::string inMiddle = Repeat(content.piece, 300); // across a page boundary
                const test::TempDir dir;
                const fs::path file = dir / "in.txt";
                {
                    // ftruncate makes the 256 MiB size without allocating blocks; the two pwrite
                    // calls then fill only the data regions.
                    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(ftruncate(fd, kSize), 0);
                    ASSERT_EQ(pwrite(fd, atStart.data(), atStart.size(), 0), static_cast<ssize_t>(atStart.size()));
                    ASSERT_EQ(pwrite(fd, inMiddle.data(), inMiddle.size(), kMiddle),
                              static_cast<ssize_t>(inMiddle.size()));
                    // Sets access and modification times to a fixed past moment, so any write
                    // during the run would show as a changed mtime.
                    const timespec longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
                    ASSERT_EQ(futimens(fd, longAgo), 0);
                    ASSERT_EQ(close(fd), 0);
                }
                struct stat before { };
                ASSERT_EQ(stat(file.c_str(), &before), 0);
                // st_blocks counts 512-byte units. If the file already uses 1 MiB or more, the
                // file system allocated the holes, so block counts cannot show whether the binary
                // filled them.
                if (before.st_blocks * 512 >= static_cast<blkcnt_t>(kMiB)) {
                    GTEST_SKIP() << "the temp folder's file system makes no holes";
                }

                const test::ProcessResult result
                    = test::RunQuarnel(args, {.environment = k1252To850, .workingDirectory = dir.path()});

                EXPECT_EQ(result.status, 0) << what;
                EXPECT_EQ(result.out, "") << what;
                struct stat after { };
                ASSERT_EQ(stat(file.c_str(), &after), 0);
                EXPECT_EQ(after.st_size, kSize) << what;
                // Equal block counts mean no hole was allocated, even though the data next to the
                // holes was rewritten.
                EXPECT_EQ(after.st_blocks, before.st_blocks) << what << ": holes were filled";
                const std::string zeros(10, '\0');
                // The ten bytes after each region are read too, to check that the neighbouring
                // hole still reads as zeros.
                EXPECT_EQ(ReadAt(file, 0, atStart.size() + 10), Repeat(content.pieceAfter, 200) + zeros) << what;
                EXPECT_EQ(ReadAt(file, kMiddle - 10, inMiddle.size() + 20),
                          zeros + Repeat(content.pieceAfter, 300) + zeros)
                    << what;
                // Only content that needs no change must leave the file unwritten; converted
                // content is written, so its mtime is not checked.
                if (content.keepsTime) {
                    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << what << ": the file was written";
                    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << what << ": the file was written";
                }
            }
        }
    }

    // Several MiB pass through both stream buffers many times over: in place, the writer must never
    // overtake the reader, so the result must match the one written to a second file.
    TEST(CommandLineLargeFileTest, InPlaceEqualsSecondFile)
    {
        const test::TempDir dir;
        std::string text(6 * 1024 * 1024 + 12345, '\0');
        // A fixed seed gives the same pseudo-random bytes on every run. Unsigned arithmetic wraps
        // modulo 2^32, and the top byte of the state becomes the next byte of text.
        std::uint32_t state = 12345;
        for (char& c : text) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        test::WriteFile(dir / "copy.txt", text);
        test::WriteFile(dir / "inplace.txt", text);
        // Each value 0 to 255 sits at its own index, so after conversion, byte i of bytes.txt is
        // what byte i converts to.
        std::string allBytes(256, '\0');
        for (int i = 0; i < 256; ++i) {
            allBytes[i] = static_cast<char>(i);
        }
        test::WriteFile(dir / "bytes.txt", allBytes);
        const test::ProcessSetup options{.environment = k1252To850, .workingDirectory = dir.path()};

        // One run writes to a second file, one converts in place, and one converts the full byte
        // map in place.
        ASSERT_EQ(test::RunQuarnel({"copy.txt", "converted.txt"}, options).status, 0);
        ASSERT_EQ(test::RunQuarnel({"inplace.txt"}, options).status, 0);
        ASSERT_EQ(test::RunQuarnel({"bytes.txt"}, options).status, 0);

        const std::string map = test::ReadFile(dir / "bytes.txt");
        // In-place conversion must keep the file length: one output byte for each input byte.
        ASSERT_EQ(map.size(), 256u);
        std::string expected = text;
        // Applies the byte map to the original text. Both real runs must match this, so in place
        // and to a second file must agree.
        for (char& c : expected) {
            c = map[static_cast<unsigned char>(c)];
        }
        const std::string converted = test::ReadFile(dir / "converted.txt");
        const std::string inPlace = test::ReadFile(dir / "inplace.txt");
        // Writing to a second file must leave its source unchanged.
        EXPECT_EQ(test::ReadFile(dir / "copy.txt"), text);
        EXPECT_TRUE(converted == expected) << "second file differs from the byte map";
        EXPECT_TRUE(inPlace == expected) << "in-place result differs from the byte map";
    }

} // namespace
} // namespace quarnel

// Runs the real quarnel binary: argument handling, messages, exit status and the files it leaves.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>

namespace quarnel {
namespace {

    namespace fs = std::filesystem;
    using namespace std::string_literals;

    const std::string kUsage = "Usage: quarnel <infile> [outfile]>\n"
                               "Converts characters in textfile from Windows ANSI to Windows OEM codepage\n";

    // 1252 text with CR LF, an end-of-file mark, a NUL and letters, quotes and a sign 850 lacks.
    const std::string kText = "Gr\xFC\xDF"
                              "e \x93ok\x94\r\n\x1A\0A\x80\xC0"s;
    const std::string kTextIn850 = "Gr\x81\xE1"
                                   "e \x22ok\x22\r\n\x1A\0A\x3F\xB7"s;

    const test::Environment k1252To850 = {{"QUARNEL_ACP", "1252"}, {"QUARNEL_OEMCP", "850"}};

    struct CliCase {
        const char* name;
        std::vector<std::string> args;             // relative names resolve in a fresh folder
        std::map<std::string, std::string> before; // a name ending in '/' is a folder, in '|' a FIFO
        int exitStatus;
        std::string out;
        std::map<std::string, std::optional<std::string>> after; // nullopt: must not exist
        test::Environment environment = k1252To850;
        std::optional<std::string> input = std::nullopt; // standard input through a pipe
    };

    void PrintTo(const CliCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    void Prepare(const test::TempDir& dir, const std::map<std::string, std::string>& files)
    {
        for (const auto& [name, content] : files) {
            if (name.ends_with('/')) {
                fs::create_directory(dir / name);
            } else if (name.ends_with('|')) {
                ASSERT_EQ(mkfifo((dir / name.substr(0, name.size() - 1)).c_str(), 0666), 0) << name;
            } else {
                test::WriteFile(dir / name, content);
            }
        }
    }

    void ExpectFiles(const test::TempDir& dir, const std::map<std::string, std::optional<std::string>>& files)
    {
        for (const auto& [name, content] : files) {
            if (!content) {
                EXPECT_FALSE(fs::exists(dir / name)) << name;
            } else {
                ASSERT_TRUE(fs::exists(dir / name)) << name;
                EXPECT_EQ(test::ReadFile(dir / name), *content) << name;
            }
        }
    }

    class CommandLineTest : public testing::TestWithParam<CliCase> { };

    TEST_P(CommandLineTest, Runs)
    {
        const CliCase& c = GetParam();
        const test::TempDir dir;
        Prepare(dir, c.before);

        const test::RunResult result
            = test::RunQuarnel(c.args,
                               {.environment = c.environment, .workingDirectory = dir.path(), .input = c.input});

        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        ExpectFiles(dir, c.after);
    }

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
            for (const char* name : {"in.txt", "out.txt"}) {
                fs::permissions(dir / name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
            }

            const test::RunResult result = test::RunQuarnel(
                c.args, {.environment = k1252To850, .workingDirectory = dir.path(), .asUnprivilegedUser = true});

            EXPECT_EQ(result.exitStatus, 1) << c.what;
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
            fs::create_hard_link(dir / "in.txt", dir / "read.txt");
            bool renamed = false;
            const test::RunOptions options{.environment = k1252To850,
                                           .workingDirectory = dir.path(),
                                           .holdAfterOpening = "in.txt",
                                           .whileHeld = [&] {
                                               fs::rename(dir / "new.txt", dir / "in.txt");
                                               renamed = true;
                                           }};

            const test::RunResult result = test::RunQuarnel(c.args, options);

            ASSERT_TRUE(renamed) << c.what;
            EXPECT_EQ(result.exitStatus, c.exitStatus) << c.what;
            EXPECT_EQ(result.out, c.out) << c.what;
            ExpectFiles(dir, {{"in.txt", "new text \xE4"}, {"read.txt", c.readFileAfter}});
        }
    }

    // Several MiB pass through both stream buffers many times over: in place, the writer must never
    // overtake the reader, so the result must match the one written to a second file.
    TEST(CommandLineLargeFileTest, InPlaceEqualsSecondFile)
    {
        const test::TempDir dir;
        std::string text(6 * 1024 * 1024 + 12345, '\0');
        std::uint32_t state = 12345;
        for (char& c : text) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        test::WriteFile(dir / "copy.txt", text);
        test::WriteFile(dir / "inplace.txt", text);
        std::string allBytes(256, '\0');
        for (int i = 0; i < 256; ++i) {
            allBytes[i] = static_cast<char>(i);
        }
        test::WriteFile(dir / "bytes.txt", allBytes);
        const test::RunOptions options{.environment = k1252To850, .workingDirectory = dir.path()};

        ASSERT_EQ(test::RunQuarnel({"copy.txt", "converted.txt"}, options).exitStatus, 0);
        ASSERT_EQ(test::RunQuarnel({"inplace.txt"}, options).exitStatus, 0);
        ASSERT_EQ(test::RunQuarnel({"bytes.txt"}, options).exitStatus, 0);

        const std::string map = test::ReadFile(dir / "bytes.txt");
        ASSERT_EQ(map.size(), 256u);
        std::string expected = text;
        for (char& c : expected) {
            c = map[static_cast<unsigned char>(c)];
        }
        const std::string converted = test::ReadFile(dir / "converted.txt");
        const std::string inPlace = test::ReadFile(dir / "inplace.txt");
        EXPECT_EQ(test::ReadFile(dir / "copy.txt"), text);
        EXPECT_TRUE(converted == expected) << "second file differs from the byte map";
        EXPECT_TRUE(inPlace == expected) << "in-place result differs from the byte map";
    }

} // namespace
} // namespace quarnel

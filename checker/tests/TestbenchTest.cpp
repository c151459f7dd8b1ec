#include "check/StreamCheck.h"

#include "testsupport/SharedMaterial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace {

const std::filesystem::path kTestbench = VELLARK_TESTBENCH;

std::vector<std::filesystem::path> FlacFiles(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".flac")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// "OK", "OK_UNVERIFIED" or the error text.
std::string Verdict(CStreamCheck& check, const std::filesystem::path& file)
{
    if (!check.Open(file.string()))
        return check.Error();
    int r;
    while ((r = check.Step()) > 0) { }
    return r == 0 ? check.PassedText() : check.Error();
}

// Every file of the testbench's subset is a valid stream a user might play,
// and a valid stream by the format too.
TEST(Testbench, EverySubsetFilePasses)
{
    const std::filesystem::path subset = kTestbench / "subset";
    if (!std::filesystem::is_directory(subset))
        MISSING_SHARED_MATERIAL() << "testbench not present at " << subset;
    const std::vector<std::filesystem::path> files = FlacFiles(subset);
    ASSERT_FALSE(files.empty());

    CStreamCheck check;
    CStreamCheck strict;
    strict.SetStrict(true);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(Verdict(check, file), "OK");
        EXPECT_EQ(Verdict(strict, file), "OK");
    }
}

// The uncommon files are valid streams: format changes mid-stream, 32-bit
// samples, block size 65535, a stream starting at a frame. Only 11, which
// starts with junk, fails; without a signature the rest pass unverified.
TEST(Testbench, StrictPassesTheUncommonFiles)
{
    const std::filesystem::path uncommon = kTestbench / "uncommon";
    if (!std::filesystem::is_directory(uncommon))
        MISSING_SHARED_MATERIAL() << "testbench not present at " << uncommon;
    CStreamCheck strict;
    strict.SetStrict(true);
    for (const auto& file : FlacFiles(uncommon)) {
        SCOPED_TRACE(file.filename().string());
        const std::string verdict = Verdict(strict, file);
        if (file.filename().string().starts_with("11 "))
            EXPECT_EQ(verdict, "ERROR_LOST_SYNC @ 0m 0s");
        else
            EXPECT_TRUE(verdict == "OK" || verdict == "OK_UNVERIFIED") << verdict;
    }
}

// Each faulty file fails strict checks by the name of its own fault.
TEST(Testbench, StrictFailsEachFaultyFileByItsFault)
{
    const std::filesystem::path faulty = kTestbench / "faulty";
    if (!std::filesystem::is_directory(faulty))
        MISSING_SHARED_MATERIAL() << "testbench not present at " << faulty;
    const std::map<std::string, std::string> expected = {
        {"01", "ERROR_STREAMINFO_MAX_BLOCKSIZE @ 0m 0s"},
        {"02", "ERROR_STREAMINFO_MAX_FRAMESIZE @ 0m 0s"},
        {"03", "ERROR_STREAMINFO_BITS_PER_SAMPLE @ 0m 0s"},
        {"04", "ERROR_STREAMINFO_CHANNELS @ 0m 0s"},
        {"05", "ERROR_STREAMINFO_TOTAL_SAMPLES @ 0m 1s"},
        {"06", "ERROR_STREAMINFO_MISSING"},
        {"07", "ERROR_STREAMINFO_NOT_FIRST"},
        {"08", "ERROR_FRAME_BLOCKSIZE_65536 @ 0m 0s"},
        {"09", "ERROR_FRAME_BLOCKSIZE_SMALL @ 0m 0s"},
        {"10", "ERROR_VORBIS_COMMENT_LENGTH"},
        {"11", "ERROR_METADATA_LENGTH"},
    };
    const std::vector<std::filesystem::path> files = FlacFiles(faulty);
    ASSERT_EQ(files.size(), expected.size());
    CStreamCheck strict;
    strict.SetStrict(true);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_EQ(Verdict(strict, file), expected.at(file.filename().string().substr(0, 2)));
    }
}

// The MD5 computed beside the decoder gives the library's verdict on every
// file, including those whose channels and bit depth change mid-stream.
TEST(Testbench, Md5BesideGivesTheLibrarysVerdicts)
{
    if (!std::filesystem::is_directory(kTestbench))
        MISSING_SHARED_MATERIAL() << "testbench not present at " << kTestbench;
    for (const bool strict : {false, true}) {
        CStreamCheck library;
        CStreamCheck beside;
        library.SetStrict(strict);
        beside.SetStrict(strict);
        beside.SetMd5Beside(true);
        for (const char* folder : {"subset", "uncommon", "faulty"}) {
            for (const auto& file : FlacFiles(kTestbench / folder)) {
                SCOPED_TRACE(file.filename().string() + (strict ? ", strict" : ""));
                EXPECT_EQ(Verdict(beside, file), Verdict(library, file));
            }
        }
    }
}

} // namespace

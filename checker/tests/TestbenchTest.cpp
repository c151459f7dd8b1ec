#include "check/StreamCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

// Every file of the testbench's subset is a valid stream a user might play.
TEST(Testbench, EverySubsetFilePasses)
{
    const std::filesystem::path subset = std::filesystem::path(VELLARK_TESTBENCH) / "subset";
    if (!std::filesystem::is_directory(subset))
        GTEST_SKIP() << "testbench not present at " << subset;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(subset))
        if (entry.path().extension() == ".flac")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());

    CStreamCheck check;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        ASSERT_EQ(check.Open(file.string()), 1) << check.Error();
        int r;
        while ((r = check.Step()) > 0) { }
        EXPECT_EQ(r, 0) << check.Error();
    }
}

} // namespace

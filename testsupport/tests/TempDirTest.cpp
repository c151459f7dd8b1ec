#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include <errno.h>

namespace {

namespace fs = std::filesystem;

// Sets TMPDIR for one test and puts back what was there.
class TmpdirSetTo {
public:
    explicit TmpdirSetTo(const std::string& value)
    {
        if (const char* old = std::getenv("TMPDIR"))
            m_previous = old;
        setenv("TMPDIR", value.c_str(), 1);
    }
    ~TmpdirSetTo()
    {
        if (m_previous)
            setenv("TMPDIR", m_previous->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    TmpdirSetTo(const TmpdirSetTo&) = delete;
    TmpdirSetTo& operator=(const TmpdirSetTo&) = delete;

private:
    std::optional<std::string> m_previous;
};

// TMPDIR chooses the place: the test of a place that cannot be written below
// relies on it.
TEST(TempDir, IsMadeUnderTmpdirOpenToAllAndRemovedWithItsContent)
{
    const TempDir base;
    const TmpdirSetTo tmpdir(base.path().string());
    fs::path made;
    {
        const TempDir dir;
        made = dir.path();
        EXPECT_EQ(made.parent_path(), base.path());
        EXPECT_EQ(fs::status(made).permissions(), fs::perms::all);
        fs::create_directories(dir / "sub/deeper");
        std::ofstream(dir / "sub/deeper/file") << "content";
    }
    EXPECT_FALSE(fs::exists(made));
}

// A folder that cannot be made stops the test with the reason, instead of
// leaving it a path built from nothing.
TEST(TempDir, ThatCannotBeMadeThrowsTheReason)
{
    const TempDir base;
    const std::string missing = base / "missing";
    const TmpdirSetTo tmpdir(missing);
    try {
        const TempDir dir;
        ADD_FAILURE() << "made " << dir.path();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find(missing + "/"), std::string::npos) << e.what();
    }
}

} // namespace

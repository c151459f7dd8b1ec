#include "check/OpenAnyLength.h"
#include "DeepFile.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// What a descriptor reads, or the errno of a failed open.
std::string Outcome(int fd)
{
    if (fd < 0)
        return "errno " + std::to_string(errno);
    char text[16] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    return got < 0 ? "read failed" : std::string(text, static_cast<size_t>(got));
}

// Beyond PATH_MAX the path is walked a piece at a time; the answer must be
// what a kernel without the limit would give.
TEST(OpenAnyLength, OpensAndFailsAsAPlainOpenWouldAtAnyLength)
{
    TempDir dir;
    const std::string shortFile = WriteDeepFile(dir.path(), 0, "short", {'s', 'h'});
    const std::string file = WriteDeepFile(dir.path(), 2 * PATH_MAX, "deep", {'o', 'k'});
    ASSERT_GT(file.size(), static_cast<size_t>(PATH_MAX) * 2 - 1);
    const std::string folder = file.substr(0, file.rfind('/'));
    const std::string first = dir / std::string(200, 'd');
    std::filesystem::create_symlink(first, dir / "link");
    const std::string viaLink = dir / "link" + file.substr(first.size());
    std::string doubled = file;
    doubled.replace(dir.path().string().size(), 1, "//.//");

    const std::pair<std::string, std::string> cases[] = {
        {shortFile, "sh"},
        {file, "ok"},
        {viaLink, "ok"},
        {doubled, "ok"},
        {folder + "/../" + std::string(200, 'd') + "/deep", "ok"},
        {folder + "/missing", "errno " + std::to_string(ENOENT)},
        {file + "/", "errno " + std::to_string(ENOTDIR)},
        {file + "/x", "errno " + std::to_string(ENOTDIR)},
        {folder + "/" + std::string(NAME_MAX + 1, 'n'), "errno " + std::to_string(ENAMETOOLONG)},
        {folder + "/" + std::string(PATH_MAX + 10, 'n'), "errno " + std::to_string(ENAMETOOLONG)},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(Outcome(OpenAnyLength(path, O_RDONLY | O_CLOEXEC)), expected) << path.size() << " bytes";
}

} // namespace

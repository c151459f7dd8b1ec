#include "scan/FolderScan.h"
#include "run/FileQueue.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace fs = std::filesystem;

namespace {

void Touch(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path).put('x');
}

std::vector<std::string> Scan(const std::string& folder)
{
    FileQueue queue;
    ScanFolder(queue, folder);
    return queue.Snapshot();
}

struct Unreadable {
    std::string folder;
    int error;
    bool operator==(const Unreadable&) const = default;
};

std::vector<Unreadable> ScanReporting(const std::string& folder, std::vector<std::string>& found)
{
    FileQueue queue;
    std::vector<Unreadable> reported;
    ScanFolder(queue, folder, [&](const std::string& path, int error) { reported.push_back({path, error}); });
    found = queue.Snapshot();
    return reported;
}

// Folders `names`, each inside the one before, below root, with `file` in the
// deepest; built relative to each parent, as their path text may be too long
// for the system to resolve. Returns the file's full path text.
std::string BuildChain(const std::string& root, const std::vector<std::string>& names, const std::string& file)
{
    std::string path = root;
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& name : names) {
        mkdirat(fd, name.c_str(), 0755);
        const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = child;
        path += "/" + name;
    }
    close(openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    close(fd);
    return path + "/" + file;
}

std::vector<std::string> Sorted(std::vector<std::string> paths)
{
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(IsFlacName, DecidesByTheLastExtensionInAnyCase)
{
    const std::pair<const char*, int> cases[] = {
        {"/m/a.FLAC", 1},
        {"/m/b.Fla", 1},
        {"/m/c.flac", 1},
        {"/m/.flac", 1},
        {"x.fLaC", 1},
        {"/m/d.flac.bak", 0},
        {"/m/e.ogg", 0},
        {"/m/flac", 0},
        {"/m/f.flacc", 0},
        {"/m/g.fl", 0},
        {"/m/h.", 0},
        {"", 0},
        // The dot is looked for in the whole path: a folder's dot never makes a match.
        {"/m/album.flac/track", 0},
        {"/m.fla/cover", 0},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(IsFlacName(path), expected) << path;
}

TEST(ScanFolder, QueuesFlacFilesAndSkipsDotFolders)
{
    TempDir dir;
    const fs::path root = dir.path();
    for (const char* name : {"a.FLAC", "b.Fla", "c.flac", "d.flac.bak", "e.ogg", "flac", ".flac", ".cache/hidden.flac",
                             ".x/deeper/more.flac", "x.flac/inside.flac"})
        Touch(root / name);

    const std::string r = root.string();
    EXPECT_EQ(Sorted(Scan(r)),
              Sorted({r + "/.flac", r + "/a.FLAC", r + "/b.Fla", r + "/c.flac", r + "/x.flac/inside.flac"}));
    // A trailing separator is not doubled in the queued paths.
    EXPECT_EQ(Scan(r + "/"), Scan(r));
}

TEST(ScanFolder, WalksDepthFirstInListingOrder)
{
    TempDir dir;
    const fs::path root = dir.path();
    for (const char* name :
         {"a.flac", "one/b.flac", "one/two/c.flac", "one/two/three/d.flac", "one/e.flac", "four/f.flac", "g.flac"})
        Touch(root / name);

    const std::vector<std::string> found = Scan(root.string());
    ASSERT_EQ(found.size(), 7u);
    // Every folder's files form one unbroken block: a subfolder is finished
    // before its parent's next entry.
    for (const char* folder : {"/one/", "/one/two/", "/one/two/three/", "/four/"}) {
        const std::string prefix = root.string() + folder;
        auto inside = [&](const std::string& path) { return path.rfind(prefix, 0) == 0; };
        const auto first = std::find_if(found.begin(), found.end(), inside);
        const auto end = std::find_if_not(first, found.end(), inside);
        EXPECT_EQ(std::count_if(found.begin(), found.end(), inside), end - first) << folder;
    }
    // The top level comes in the order the system lists it.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(root))
        listed.push_back(entry.path().filename().string());
    std::vector<std::string> seen;
    for (const std::string& path : found) {
        std::string top = path.substr(root.string().size() + 1);
        top = top.substr(0, top.find('/'));
        if (seen.empty() || seen.back() != top)
            seen.push_back(top);
    }
    EXPECT_EQ(seen, listed);
}

TEST(ScanFolder, FollowsLinksButNotBackIntoItsOwnDescent)
{
    TempDir dir;
    const fs::path root = dir.path() / "root";
    Touch(root / "a.flac");
    Touch(root / "sub/b.flac");
    Touch(dir.path() / "other/c.flac");
    fs::create_directory_symlink(root, root / "sub/back");           // a loop
    fs::create_directory_symlink(dir.path() / "other", root / "l1"); // the same folder twice
    fs::create_directory_symlink(dir.path() / "other", root / "l2");
    fs::create_symlink(root / "a.flac", root / "link.flac");

    const std::string r = root.string();
    EXPECT_EQ(Sorted(Scan(r)),
              Sorted({r + "/a.flac", r + "/sub/b.flac", r + "/l1/c.flac", r + "/l2/c.flac", r + "/link.flac"}));
}

// Opening a FIFO or a device to test it would hang the run or never end, so
// only regular files are queued; a link is judged by what it leads to.
TEST(ScanFolder, QueuesOnlyRegularFiles)
{
    TempDir dir;
    const fs::path root = dir.path();
    Touch(root / "a.flac");
    mkfifo((dir / "fifo.flac").c_str(), 0644);
    fs::create_symlink(root / "fifo.flac", root / "to-fifo.flac");
    fs::create_symlink("/dev/zero", root / "zero.flac");
    fs::create_symlink("/dev/null", root / "null.fla");
    fs::create_symlink(root / "a.flac", root / "to-file.flac");
    // Nothing tells what it would have been: queued, its open then fails in its line.
    fs::create_symlink(root / "missing", root / "dangling.flac");

    const std::string r = root.string();
    EXPECT_EQ(Sorted(Scan(r)), Sorted({r + "/a.flac", r + "/to-file.flac", r + "/dangling.flac"}));
}

// Folders are opened relative to their parent, so depth has no limit but the
// number of descriptors; the queue still holds the whole path text.
TEST(ScanFolder, FindsFilesBeyondThePathLengthLimit)
{
    TempDir dir;
    Touch(dir.path() / "top.flac");
    std::vector<std::string> names;
    for (char c = 'a'; c < 'a' + 20; ++c)
        names.push_back(std::string(250, c));
    const std::string deep = BuildChain(dir.path().string(), names, "deep.flac");
    ASSERT_GT(deep.size(), 5000u);

    std::vector<std::string> found;
    EXPECT_EQ(ScanReporting(dir.path().string(), found), std::vector<Unreadable>{});
    EXPECT_EQ(Sorted(found), Sorted({dir / "top.flac", deep}));
}

TEST(ScanFolder, ReportsFoldersItCannotOpenOrList)
{
    TempDir dir;
    Touch(dir.path() / "file.flac");
    const std::pair<std::string, int> cases[] = {
        {dir / "missing", ENOENT},
        {dir / "file.flac", ENOTDIR},
    };
    for (const auto& [folder, error] : cases) {
        std::vector<std::string> found;
        EXPECT_EQ(ScanReporting(folder, found), (std::vector<Unreadable>{{folder, error}}));
        EXPECT_EQ(found, std::vector<std::string>{});
    }

    if (geteuid() != 0) { // the superuser lists any folder
        fs::create_directories(dir.path() / "locked/inside");
        Touch(dir.path() / "open.flac");
        chmod((dir / "locked").c_str(), 0);
        std::vector<std::string> found;
        EXPECT_EQ(ScanReporting(dir.path().string(), found), (std::vector<Unreadable>{{dir / "locked", EACCES}}));
        chmod((dir / "locked").c_str(), 0755);
    }
}

// A tree deeper than the descriptors the process may hold: the scan goes as
// deep as it can, and says where it had to stop.
TEST(ScanFolder, RunningOutOfDescriptorsIsReported)
{
    TempDir dir;
    std::vector<std::string> names(64, "d");
    const std::string deep = BuildChain(dir.path().string(), names, "deep.flac");
    const std::string shallow = dir / "d/d/shallow.flac";
    Touch(shallow);

    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest) + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::string> found;
    const std::vector<Unreadable> reported = ScanReporting(dir.path().string(), found);
    setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].error, EMFILE);
    EXPECT_TRUE(deep.starts_with(reported[0].folder + "/")) << reported[0].folder;
    EXPECT_EQ(found, std::vector<std::string>{shallow});
}

TEST(ScanFolder, KeepsNamesAsBytes)
{
    TempDir dir;
    const std::string odd = "\xff\xfe not utf-8 'quoted' \"too\".flac";
    std::string deep = dir.path().string();
    for (int i = 0; i < 6; ++i)
        deep += "/" + std::string(60, static_cast<char>('a' + i));
    Touch(dir.path() / odd);
    Touch(deep + "/long.flac");

    EXPECT_EQ(Sorted(Scan(dir.path().string())), Sorted({dir / odd, deep + "/long.flac"}));
}

// The stop is asked before each entry: what was queued before it stays, and
// nothing after it joins.
TEST(ScanFolder, EndsWhereTheStopPredicateSaysSo)
{
    TempDir dir;
    for (int i = 0; i < 6; ++i)
        Touch(dir.path() / (std::to_string(i) + ".flac"));
    const std::vector<std::string> whole = Scan(dir.path().string());
    ASSERT_EQ(whole.size(), 6u);

    for (const size_t entries : {0, 1, 5}) {
        FileQueue queue;
        size_t asked = 0;
        EXPECT_FALSE(ScanFolder(queue, dir.path().string(), {}, [&] { return asked++ == entries; }));
        EXPECT_EQ(queue.Snapshot(), std::vector<std::string>(whole.begin(), whole.begin() + entries));
    }
    FileQueue queue;
    EXPECT_TRUE(ScanFolder(queue, dir.path().string(), {}, [] { return false; }));
    EXPECT_EQ(queue.Snapshot(), whole);
}

TEST(ScanFolder, NothingToListAddsNothing)
{
    TempDir dir;
    Touch(dir.path() / "file.flac");
    FileQueue queue;
    queue.Append("kept");
    for (const std::string& folder :
         {std::string(), dir / "missing", dir / "file.flac", dir.path().string() + "/empty"}) {
        fs::create_directory(dir.path() / "empty");
        ScanFolder(queue, folder);
    }
    EXPECT_EQ(queue.Snapshot(), std::vector<std::string>{"kept"});
}

} // namespace

#include "scan/FolderScan.h"
#include "run/FileQueue.h"
#include "scan/FlacSniff.h"
#include "scan/NameOrder.h"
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

// Each pair of the list in order, both ways round: the order is strict and
// total, so a sort by it gives the same result from any listing.
TEST(NaturalNameLess, OrdersAsFileManagersShowNames)
{
    const std::vector<std::string> ordered = {
        "9a",
        "10", // a number by its value, not its first digit
        "_x", // letters fold to lower case, so '_' stands before them
        "A",  // equal but for case: byte order decides
        "a",
        "a1",   // a name before the same name continued
        "a7b",  // 7 and 07 are equal in value: the shorter run first
        "a07a", // ... before what follows them is looked at
        "a99999999999999999999999",
        "a100000000000000000000000", // beyond any integer type
        "album06",
        "album21",
        "B",
        "b",
        "Track5",
        "track10",
        "\xc3\xa9", // bytes beyond ASCII by their unsigned value
        "\xff",
    };
    for (size_t i = 0; i < ordered.size(); ++i) {
        EXPECT_FALSE(NaturalNameLess(ordered[i], ordered[i])) << ordered[i];
        for (size_t j = i + 1; j < ordered.size(); ++j) {
            EXPECT_TRUE(NaturalNameLess(ordered[i], ordered[j])) << ordered[i] << " < " << ordered[j];
            EXPECT_FALSE(NaturalNameLess(ordered[j], ordered[i])) << ordered[j] << " < " << ordered[i];
        }
    }
}

TEST(ScanFolder, WalksDepthFirstInNaturalNameOrder)
{
    TempDir dir;
    const fs::path root = dir.path();
    // Made in an order of their own, so neither creation nor the file
    // system's listing could pass for the expected one.
    for (const char* name : {"track10.flac", "album21/b.flac", "Track5.flac", "album06/z.flac", "album06/sub/c.flac",
                             "track2.flac", "album06/a.flac", "a.flac", "album100/d.flac"})
        Touch(root / name);

    const std::string r = root.string();
    EXPECT_EQ(Scan(r),
              (std::vector<std::string>{r + "/a.flac", r + "/album06/a.flac", r + "/album06/sub/c.flac",
                                        r + "/album06/z.flac", r + "/album21/b.flac", r + "/album100/d.flac",
                                        r + "/track2.flac", r + "/Track5.flac", r + "/track10.flac"}));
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

    // A file reached again through a link is queued once, where it was
    // reached first.
    const std::string r = root.string();
    FileQueue queue;
    std::vector<std::string> again;
    ScanFolder(queue, r, {}, {}, [&](const std::string& path) { again.push_back(path); });
    EXPECT_EQ(queue.Snapshot(), (std::vector<std::string>{r + "/a.flac", r + "/l1/c.flac", r + "/sub/b.flac"}));
    EXPECT_EQ(again, (std::vector<std::string>{r + "/l2/c.flac", r + "/link.flac"}));
}

// Hard links are names of their own, each with its own record: both are queued.
TEST(ScanFolder, QueuesEachHardLinkAndAFileNamedBeforeItsFolderOnce)
{
    TempDir dir;
    const fs::path root = dir.path() / "root";
    Touch(root / "a.flac");
    fs::create_hard_link(root / "a.flac", root / "hard.flac");

    const std::string r = root.string();
    EXPECT_EQ(Scan(r), (std::vector<std::string>{r + "/a.flac", r + "/hard.flac"}));

    FileQueue queue;
    EXPECT_TRUE(QueueOnce(queue, r + "/hard.flac"));
    EXPECT_FALSE(QueueOnce(queue, dir / "root/../root/hard.flac"));
    std::vector<std::string> again;
    ScanFolder(queue, dir / "./root", {}, {}, [&](const std::string& path) { again.push_back(path); });
    EXPECT_EQ(queue.Snapshot(), (std::vector<std::string>{r + "/hard.flac", dir / "./root/a.flac"}));
    EXPECT_EQ(again, std::vector<std::string>{dir / "./root/hard.flac"});
    // A path that names nothing is still the same text twice.
    EXPECT_TRUE(QueueOnce(queue, "missing.flac"));
    EXPECT_FALSE(QueueOnce(queue, "missing.flac"));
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

    // to-file.flac is a.flac again, queued once.
    const std::string r = root.string();
    EXPECT_EQ(Scan(r), (std::vector<std::string>{r + "/a.flac", r + "/dangling.flac"}));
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

std::string Id3(unsigned char flags, uint32_t size)
{
    std::string tag = "ID3\x04";
    tag += '\0';
    tag += static_cast<char>(flags);
    for (int shift = 21; shift >= 0; shift -= 7) // synchsafe: seven bits a byte
        tag += static_cast<char>((size >> shift) & 0x7F);
    return tag + std::string(size, '\0');
}

std::string OggPage(const std::string& packet)
{
    std::string page = "OggS";
    page += '\0';
    page += '\x02';                // first page of its stream
    page += std::string(20, '\0'); // granule position, serial, sequence, CRC
    page += '\x01';                // one segment
    page += static_cast<char>(packet.size());
    return page + packet;
}

TEST(LooksLikeFlac, JudgesAFileByItsFirstBytes)
{
    TempDir dir;
    const std::string streamInfo = std::string("fLaC\x80\0\0\x22", 8) + std::string(34, '\0');
    const struct {
        const char* name;
        std::string bytes;
        bool flac;
    } cases[] = {
        {"plain", streamInfo, true},
        {"tagged.mp3", Id3(0, 300) + streamInfo, true},
        {"footer", Id3(0x10, 20) + std::string(10, '\0') + streamInfo, true},
        {"footer-unflagged", Id3(0, 20) + std::string(10, '\0') + streamInfo, false},
        {"two-tags", Id3(0, 5) + Id3(0, 7) + streamInfo, true},
        {"art-tag", Id3(0, 300000) + streamInfo, true}, // the marker lies far beyond the first bytes
        {"ogg",
         OggPage(std::string("\x7F"
                             "FLAC\x01\x00\x00\x01",
                             9)
                 + streamInfo),
         true},
        {"ogg-older-layout", OggPage(streamInfo), true}, // no mapping header: the native stream at once
        {"vorbis.ogg", OggPage("\x01vorbis" + std::string(23, '\0')), false},
        {"text.mp3", "just some words\n", false},
        {"mpeg.mp3", Id3(0, 10) + "\xFF\xFB\x90\x64", false},
        {"cut-tag", "ID3\x04", false},
        {"unsafe-size", std::string("ID3\x04\0\0\x80\0\0\0", 10) + streamInfo, false},
        {"short", "fLa", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
        EXPECT_EQ(LooksLikeFlac(dir / c.name), c.flac) << c.name;
    }

    // Nothing but a regular file is read: a FIFO without a writer would hold
    // an open, and a folder or a missing file has no bytes to judge.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
    fs::create_directory(dir.path() / "folder");
    for (const char* other : {"pipe", "folder", "missing"})
        EXPECT_FALSE(LooksLikeFlac(dir / other)) << other;
}

} // namespace

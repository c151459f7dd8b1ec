#include "fixity/FixityCompare.h"
#include "fixity/FixityRecord.h"
#include "fixity/FixityRules.h"
#include "fixity/Manifest.h"
#include "fixity/OpenFixityStore.h"
#include "fixity/RecordPath.h"
#include "fixity/SqliteFixityStore.h"
#include "testsupport/ProcessRun.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <tuple>

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

Sha256 ShaOf(uint8_t fill)
{
    Sha256 digest;
    digest.fill(fill);
    return digest;
}

Md5 Md5Of(uint8_t fill)
{
    Md5 digest;
    digest.fill(fill);
    return digest;
}

const FileIdentity kIdentity{1, 2, 100, 5'000'000'000};

CheckRecord Check(const std::string& path, const FileIdentity& identity, std::optional<Sha256> sha256, bool passed,
                  bool strict = false, int64_t checkedAt = 0)
{
    CheckRecord record;
    record.path = path;
    record.identity = identity;
    record.sha256 = sha256;
    record.md5 = Md5Of(0x11);
    record.md5Verified = passed;
    record.passed = passed;
    record.error = passed ? "" : "ERROR_FRAME_CRC_MISMATCH @ 0m 01s";
    record.strict = strict;
    record.checkedAt = checkedAt;
    record.version = "1.3.1";
    return record;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A connection of someone else's: a reader beside a run, or the maker of a foreign database.
class RawDb {
public:
    explicit RawDb(const std::string& path)
    {
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
        sqlite3_busy_timeout(m_db, 10'000);
    }
    ~RawDb() { sqlite3_close(m_db); }
    void Exec(const std::string& sql)
    {
        ASSERT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr), 0) << sqlite3_errmsg(m_db);
    }
    std::string Text(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* m_db = nullptr;
};

FixityStore::Options Batching(milliseconds interval)
{
    FixityStore::Options options;
    options.batchInterval = interval;
    return options;
}

FixityStore::Options Waiting(milliseconds timeout)
{
    FixityStore::Options options;
    options.busyTimeout = timeout;
    return options;
}

// The states below a folder, as a run reads them.
std::vector<RecordedFile> StatesUnder(const FixityStore& store, std::string_view folder)
{
    std::vector<RecordedFile> states;
    store.ReadStatesUnder(folder, [&](FileState& state) { states.push_back(std::move(state)); });
    return states;
}

std::optional<CheckRecord> LastComparable(const FixityStore& store, std::string_view path)
{
    const std::optional<FileState> state = store.State(path);
    return state ? Comparable(*state) : std::nullopt;
}

// The latest check of exactly `path`: the states below a file's path hold that
// path alone, as no recorded path lies below a file.
std::optional<CheckRecord> LatestOf(const FixityStore& store, const std::string& path)
{
    const std::vector<RecordedFile> found = StatesUnder(store, path);
    EXPECT_LE(found.size(), 1u) << path;
    if (found.empty())
        return std::nullopt;
    return found.front().latest;
}

std::optional<Sha256> ParseSha(const std::string& hex)
{
    if (hex.size() < 64)
        return std::nullopt;
    Sha256 digest;
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return digest;
}

} // namespace

// --- comparison with the last record ----------------------------------------

TEST(FixityCompare, ClassifiesAFileAgainstItsLastRecord)
{
    const CheckRecord last = Check("/m/a.flac", kIdentity, ShaOf(1), true);
    FileIdentity otherPlace = kIdentity;
    otherPlace.device = 9;
    otherPlace.inode = 77;
    FileIdentity longer = kIdentity;
    longer.size += 1;
    FileIdentity touched = kIdentity;
    touched.mtimeNs += 1; // a nanosecond is a change
    FileIdentity retagged = longer;
    retagged.mtimeNs += 60'000'000'000;

    struct Case {
        const char* what;
        bool recorded;
        FileIdentity identity;
        std::optional<Sha256> sha256;
        std::optional<Md5> md5;
        std::optional<Md5> lastMd5;
        FileComparison expected;
    };
    const Case cases[] = {
        {"never recorded",
         false,
         kIdentity,
         ShaOf(1),
         Md5Of(0x11),
         Md5Of(0x11),
         {FileChange::New, AudioChange::Unknown}},
        {"as recorded",
         true,
         kIdentity,
         ShaOf(1),
         Md5Of(0x11),
         Md5Of(0x11),
         {FileChange::Unchanged, AudioChange::Unknown}},
        {"restored elsewhere with its times",
         true,
         otherPlace,
         ShaOf(1),
         Md5Of(0x11),
         Md5Of(0x11),
         {FileChange::Unchanged, AudioChange::Unknown}},
        {"bit rot",
         true,
         kIdentity,
         ShaOf(2),
         Md5Of(0x11),
         Md5Of(0x11),
         {FileChange::ChangedBehindBack, AudioChange::Unknown}},
        {"bad copy keeping the times",
         true,
         otherPlace,
         ShaOf(2),
         Md5Of(0x11),
         Md5Of(0x11),
         {FileChange::ChangedBehindBack, AudioChange::Unknown}},
        {"unreadable now: no proof of change",
         true,
         kIdentity,
         std::nullopt,
         Md5Of(0x11),
         Md5Of(0x11),
         {FileChange::Unchanged, AudioChange::Unknown}},
        {"retagged", true, retagged, ShaOf(2), Md5Of(0x11), Md5Of(0x11), {FileChange::Edited, AudioChange::Same}},
        // Only a new time makes an edit: bytes appended under a kept time are not one.
        {"grown under a kept time",
         true,
         longer,
         ShaOf(2),
         Md5Of(0x11),
         Md5Of(0x11),
         {FileChange::ChangedBehindBack, AudioChange::Unknown}},
        {"touched only",
         true,
         touched,
         ShaOf(1),
         Md5Of(0x11),
         Md5Of(0x11),
         {FileChange::Unchanged, AudioChange::Unknown, true}},
        {"touched over other bytes",
         true,
         touched,
         ShaOf(2),
         Md5Of(0x11),
         Md5Of(0x11),
         {FileChange::Edited, AudioChange::Same}},
        {"re-encoded other audio",
         true,
         retagged,
         ShaOf(2),
         Md5Of(0x22),
         Md5Of(0x11),
         {FileChange::Edited, AudioChange::Changed}},
        {"edited, signature gone",
         true,
         retagged,
         ShaOf(2),
         std::nullopt,
         Md5Of(0x11),
         {FileChange::Edited, AudioChange::Unknown}},
        {"edited, signature new",
         true,
         retagged,
         ShaOf(2),
         Md5Of(0x11),
         std::nullopt,
         {FileChange::Edited, AudioChange::Unknown}},
    };
    for (const Case& c : cases) {
        CheckRecord now = Check("/m/a.flac", c.identity, c.sha256, true);
        now.md5 = c.md5;
        CheckRecord was = last;
        was.md5 = c.lastMd5;
        const std::optional<CheckRecord> recorded = c.recorded ? std::optional(was) : std::nullopt;
        EXPECT_EQ(CompareWithLast(recorded, now), c.expected) << c.what;
    }
    // Nor was one unreadable at its last check: it has no digest there.
    CheckRecord unread = last;
    unread.sha256 = std::nullopt;
    EXPECT_EQ(CompareWithLast(unread, Check("/m/a.flac", kIdentity, ShaOf(2), true)),
              (FileComparison{FileChange::Unchanged, AudioChange::Unknown}));
    // A file that turns up where a forgotten one was is new, whatever it holds.
    CheckRecord forgotten = last;
    forgotten.forgotten = true;
    EXPECT_EQ(CompareWithLast(forgotten, Check("/m/a.flac", kIdentity, ShaOf(1), true)),
              (FileComparison{FileChange::New, AudioChange::Unknown}));
}

TEST(FixityCompare, MissingFilesAreOnlyThoseAFinishedScanCouldHaveSeen)
{
    std::vector<RecordedFile> recorded;
    for (const char* path :
         {"/m/a.flac", "/m/gone.flac", "/m/locked/x.flac", "/m/lockedmore/y.flac", "/m/sub/z.flac", "/m/let go.flac"})
        recorded.push_back(Advance(std::nullopt, Check(path, kIdentity, ShaOf(1), false)));
    recorded.back().latest.forgotten = true;
    const std::unordered_set<std::string> seen{"/m/a.flac", "/m/sub/z.flac", "/m/new.flac"};

    struct Case {
        const char* what;
        std::vector<std::string> unreadable;
        bool scannedToEnd;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a finished scan", {}, true, {"/m/gone.flac", "/m/locked/x.flac", "/m/lockedmore/y.flac"}},
        {"a stopped scan", {}, false, {}},
        {"below an unreadable folder, not beside it", {"/m/locked"}, true, {"/m/gone.flac", "/m/lockedmore/y.flac"}},
        {"the named folder unreadable", {"/m"}, true, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> missing;
        for (const RecordedFile* file : MissingFiles(recorded, seen, c.unreadable, c.scannedToEnd))
            missing.push_back(file->latest.path);
        EXPECT_EQ(missing, c.expected) << c.what;
    }
}

// Where several gone files held the same bytes, each file that turns up takes
// the one nearest to it by folder, then the first by bytes; a file still there
// is an origin only when it holds other bytes now (a swap), not when it was
// copied.
TEST(FixityCompare, MoveOriginsPairByNearestFolderThenByBytes)
{
    std::vector<RecordedFile> recorded;
    for (const char* path : {"/m/a/one.flac", "/m/b/one.flac", "/m/b/two.flac", "/m/c/kept.flac", "/m/c/swapped.flac"})
        recorded.push_back(Advance(std::nullopt, Check(path, kIdentity, ShaOf(1), true)));
    recorded[3].accepted->sha256 = *(recorded[3].latest.sha256 = ShaOf(2));
    recorded[4].accepted->sha256 = *(recorded[4].latest.sha256 = ShaOf(3));
    std::vector<std::string> asked;
    MoveOrigins origins([&](const RecordedFile& file) {
        asked.push_back(file.latest.path);
        return file.latest.path == "/m/c/swapped.flac";
    });
    for (size_t i = 0; i < recorded.size(); ++i)
        origins.Add(recorded[i], i < 3);

    const auto take = [&](const char* path, uint8_t digest) {
        const std::optional<MoveOrigins::Origin> origin = origins.Take(path, ShaOf(digest));
        return origin ? origin->file->latest.path : std::string("-");
    };
    EXPECT_EQ(take("/m/b/renamed.flac", 1), "/m/b/one.flac"); // the same folder first
    EXPECT_EQ(take("/m/x/1.flac", 1), "/m/a/one.flac");       // then by bytes
    EXPECT_EQ(take("/m/x/2.flac", 1), "/m/b/two.flac");
    EXPECT_EQ(take("/m/x/3.flac", 1), "-");    // each origin once
    EXPECT_EQ(take("/m/d/copy.flac", 2), "-"); // a copy: the original is still there
    EXPECT_EQ(take("/m/c/other.flac", 3), "/m/c/swapped.flac");
    EXPECT_EQ(take("/m/x/4.flac", 9), "-");
    EXPECT_EQ(asked, (std::vector<std::string>{"/m/c/kept.flac", "/m/c/swapped.flac"}));
    EXPECT_TRUE(origins.Taken(recorded[0]));
    EXPECT_FALSE(origins.Taken(recorded[3]));
    EXPECT_EQ(CommonFolderLength("/a/b/c.flac", "/a/bx/d.flac"), 3u);
    EXPECT_EQ(CommonFolderLength("/a/b/c.flac", "/a/b/d.flac"), 5u);
}

// --- recorded paths ------------------------------------------------------------

TEST(FixityRecordPath, IsUnderMatchesWholeFolderNames)
{
    struct Case {
        const char* path;
        const char* folder;
        bool under;
    };
    const Case cases[] = {
        {"/a/b", "/a/b", true},     {"/a/b/c", "/a/b", true},   {"/a/b/c", "/a/b/", true},     {"/a/bc", "/a/b", false},
        {"/a/bc/d", "/a/b", false}, {"/a/b0", "/a/b", false},   {"/a/b!/c", "/a/b", false},    {"/a", "/a/b", false},
        {"/a/b", "/", true},        {"/\xff/x", "/\xff", true}, {"/\xff\xfe", "/\xff", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsUnder(c.path, c.folder), c.under) << c.path << " under " << c.folder;
}

TEST(FixityRecordPath, ResolvesTheNamedFolderAndKeepsThePathBelowIt)
{
    TempDir temp;
    const fs::path real = fs::canonical(temp.path()) / "real";
    fs::create_directories(real / "sub");
    fs::create_directory_symlink(real, temp.path() / "link");
    fs::create_directory_symlink(real / "sub", real / "sublink");
    std::ofstream(real / "a.flac").put('x');
    fs::create_symlink(real / "a.flac", real / "alias.flac");
    const std::string link = temp / "link";
    const std::string relative = fs::relative(temp.path() / "link", fs::current_path()).string();

    int error = -1;
    const std::optional<std::string> canonical = CanonicalFolder(link, error);
    ASSERT_TRUE(canonical);
    EXPECT_EQ(*canonical, real.string());
    EXPECT_EQ(CanonicalFolder(relative, error), real.string()) << "a relative name";

    // The scan joins the named folder's text and the entry's names.
    EXPECT_EQ(RecordPathOfScanned(*canonical, link, link + "/sub/b.flac"), real.string() + "/sub/b.flac");
    EXPECT_EQ(RecordPathOfScanned(*canonical, link + "/", link + "/sub/b.flac"), real.string() + "/sub/b.flac");
    EXPECT_EQ(RecordPathOfScanned(*canonical, link, link + "/sublink/b.flac"), real.string() + "/sublink/b.flac")
        << "a link below the named folder keeps its name";
    EXPECT_EQ(RecordPathOfScanned(*canonical, link, "/elsewhere/b.flac"), std::nullopt);
    EXPECT_EQ(JoinBelow("/", "srv/a.flac"), "/srv/a.flac");
    EXPECT_EQ(JoinBelow("/srv", "/a.flac"), "/srv/a.flac");
    EXPECT_EQ(JoinBelow("/srv", ""), "/srv");

    EXPECT_EQ(RecordPathOfFile(link + "/a.flac", error), real.string() + "/a.flac");
    EXPECT_EQ(RecordPathOfFile(relative + "/alias.flac", error), real.string() + "/alias.flac")
        << "a link to a file stays the link";
    EXPECT_EQ(RecordPathOfFile(link + "/.", error), real.string());

    EXPECT_EQ(CanonicalFolder(temp / "nowhere", error), std::nullopt);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(RecordPathOfFile(temp / "nowhere/a.flac", error), std::nullopt);
    EXPECT_EQ(error, ENOENT);
}

// --- the database ----------------------------------------------------------------

TEST(FixityStore, CreatesItsDatabaseAndReadsItBackAfterReopening)
{
    TempDir temp;
    const std::string db = temp / "fixity.db";
    CheckRecord full = Check("/m/a.flac", {0xFFFF'FFFF'FFFF'FFF0u, 0xFFFF'FFFF'FFFF'FFFBu, 1'234'567'890'123, -5},
                             ShaOf(0xAB), false, true, 1'700'000'000);
    full.md5 = Md5Of(0xCD);
    full.md5Verified = false;
    full.error = "ERROR_STREAMINFO_TOTAL_SAMPLES";
    CheckRecord unstated = Check("/m/b.flac", kIdentity, std::nullopt, true, false, 1'700'000'001);
    unstated.md5 = std::nullopt;
    CheckRecord forgotten = Check("/m/gone.flac", {}, std::nullopt, false, false, 1'700'000'002);
    forgotten.md5 = std::nullopt;
    forgotten.error.clear();
    forgotten.forgotten = true;
    {
        SqliteFixityStore store(db);
        RecordCheck(store, full);
        RecordCheck(store, unstated);
        RecordCheck(store, forgotten);
        store.Close();
    }
    {
        RawDb raw(db);
        EXPECT_EQ(raw.Text("PRAGMA application_id"), std::to_string(0x564C524B));
        EXPECT_EQ(raw.Text("PRAGMA user_version"), "6");
        EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(raw.Text("SELECT count(*) FROM checks"), "3");
    }
    SqliteFixityStore store(db);
    EXPECT_EQ(LatestOf(store, "/m/a.flac"), full);
    EXPECT_EQ(LatestOf(store, "/m/b.flac"), unstated);
    EXPECT_EQ(LatestOf(store, "/m/gone.flac"), forgotten);
    EXPECT_EQ(LatestOf(store, "/m/c.flac"), std::nullopt);

    // An empty file is a database not yet made, as a file made by `touch` for it.
    const std::string empty = temp / "empty.db";
    WriteAll(empty, "");
    SqliteFixityStore fresh(empty);
    RecordCheck(fresh, full);
    fresh.Close();
    EXPECT_EQ(RawDb(empty).Text("SELECT count(*) FROM checks"), "1");
}

TEST(FixityStore, RefusesAnythingButItsOwnDatabaseAndLeavesItAsItWas)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        FixityStoreError::Kind kind;
    };
    const Case cases[] = {
        {"a text file", [](const std::string& path) { WriteAll(path, "checksums of my music\n"); },
         FixityStoreError::Kind::Foreign},
        {"another program's database",
         [](const std::string& path) {
             RawDb(path).Exec("CREATE TABLE checks (path TEXT); INSERT INTO checks VALUES ('x')");
         },
         FixityStoreError::Kind::Foreign},
        {"another program's database without tables",
         [](const std::string& path) { RawDb(path).Exec("CREATE TABLE t (x); DROP TABLE t"); },
         FixityStoreError::Kind::Foreign},
        {"another program's database with a schema version",
         [](const std::string& path) { RawDb(path).Exec("CREATE TABLE t (x); PRAGMA user_version = 1"); },
         FixityStoreError::Kind::Foreign},
        {"a database of another application id",
         [](const std::string& path) { RawDb(path).Exec("CREATE TABLE t (x); PRAGMA application_id = 1"); },
         FixityStoreError::Kind::Foreign},
        {"ours, from a newer schema",
         [](const std::string& path) {
             SqliteFixityStore(path).Close();
             RawDb raw(path);
             raw.Exec("PRAGMA journal_mode = DELETE");
             raw.Exec("PRAGMA user_version = 99");
         },
         FixityStoreError::Kind::TooNew},
    };
    for (const Case& c : cases) {
        TempDir temp;
        const std::string db = temp / "other.db";
        c.make(db);
        const std::string before = ReadAll(db);
        try {
            SqliteFixityStore store(db);
            ADD_FAILURE() << c.what << ": opened";
        } catch (const FixityStoreError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.what << ": " << error.what();
        }
        EXPECT_EQ(ReadAll(db), before) << c.what << ": changed";
        EXPECT_FALSE(fs::exists(db + "-wal")) << c.what << ": switched to write-ahead logging";
    }

    TempDir temp;
    try {
        SqliteFixityStore store(temp.path().string());
        ADD_FAILURE() << "a folder opened";
    } catch (const FixityStoreError& error) {
        EXPECT_EQ(error.kind(), FixityStoreError::Kind::Failed) << error.what();
    }
}

TEST(FixityStore, ASecondRunWaitsForTheFirstAndGivesUpAfterItsTimeout)
{
    TempDir temp;
    const std::string db = temp / "fixity.db";
    // Each record is a batch of its own: between two batches the run still holds the database.
    auto first = std::make_unique<SqliteFixityStore>(db, Batching(milliseconds(0)));
    RecordCheck(*first, Check("/m/a.flac", kIdentity, ShaOf(1), true));

    const auto started = Clock::now();
    try {
        SqliteFixityStore second(db, Waiting(milliseconds(300)));
        ADD_FAILURE() << "a second store of this process opened";
    } catch (const FixityStoreError& error) {
        EXPECT_EQ(error.kind(), FixityStoreError::Kind::Busy) << error.what();
        EXPECT_GE(Clock::now() - started, milliseconds(300));
    }

    const ProcessResult other = RunProcess({FIXITY_OPEN_PROBE, db, "300"});
    EXPECT_EQ(other.status, 10 + static_cast<int>(FixityStoreError::Kind::Busy)) << other.err;
    EXPECT_NE(other.err.find("in use by another run"), std::string::npos) << other.err;

    // The first run goes on undisturbed by those attempts, also when a reader of
    // another process comes and goes: were its locks lost, the reader would take
    // itself for the last user and fold the log into the database under it.
    EXPECT_EQ(RunProcess({FIXITY_OPEN_PROBE, db, "count"}).out, "1\n");
    RecordCheck(*first, Check("/m/b.flac", kIdentity, ShaOf(2), true));
    EXPECT_EQ(RunProcess({FIXITY_OPEN_PROBE, db, "count"}).out, "2\n");
    RecordCheck(*first, Check("/m/c.flac", kIdentity, ShaOf(3), true));
    EXPECT_EQ(RawDb(db).Text("SELECT count(*) FROM checks"), "3");

    // One that waits long enough gets the database when the first run ends.
    ProcessSetup setup;
    setup.probe = [&](pid_t) {
        if (first && Clock::now() - started > milliseconds(800))
            first.reset();
        return true;
    };
    const ProcessResult waited = RunProcess({FIXITY_OPEN_PROBE, db, "600000"}, setup);
    EXPECT_EQ(waited.status, 0) << waited.err;
    SqliteFixityStore after(db, Waiting(milliseconds(0)));
}

TEST(FixityStore, ABatchIsInvisibleToReadersUntilItIsCommitted)
{
    TempDir temp;
    const std::string db = temp / "fixity.db";
    auto store = std::make_unique<SqliteFixityStore>(db, Batching(std::chrono::hours(1)));
    RawDb reader(db);

    RecordCheck(*store, Check("/m/a.flac", kIdentity, ShaOf(1), true));
    RecordCheck(*store, Check("/m/b.flac", kIdentity, ShaOf(2), true));
    store->CommitIfDue();
    EXPECT_EQ(reader.Text("SELECT count(*) FROM checks"), "0");
    EXPECT_TRUE(LatestOf(*store, "/m/b.flac")) << "the store sees its own batch";
    store->Close();
    EXPECT_EQ(reader.Text("SELECT count(*) FROM checks"), "2");
    store = std::make_unique<SqliteFixityStore>(db, Batching(std::chrono::hours(1)));
    RecordCheck(*store, Check("/m/c.flac", kIdentity, ShaOf(3), true));
    EXPECT_EQ(reader.Text("SELECT count(*) FROM checks"), "2");
    store->Close();
    EXPECT_EQ(reader.Text("SELECT count(*) FROM checks"), "3");

    SqliteFixityStore eager(db, Batching(milliseconds(0)));
    RecordCheck(eager, Check("/m/d.flac", kIdentity, ShaOf(4), true));
    EXPECT_EQ(reader.Text("SELECT count(*) FROM checks"), "4") << "a batch due is committed with its record";
}

// A record as version 1.4.0 left it: its schema, made by hand, with a pass, a
// file whose bytes changed behind the file system's back, and one let go.
void MakeRecordOf140(const std::string& path)
{
    RawDb raw(path);
    raw.Exec(R"sql(
CREATE TABLE checks (
    id INTEGER PRIMARY KEY,
    path BLOB NOT NULL,
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    sha256 BLOB,
    md5 BLOB,
    md5_verified INTEGER NOT NULL,
    verdict TEXT NOT NULL CHECK (verdict IN ('ok', 'failed', 'forgotten')),
    error TEXT NOT NULL,
    strict INTEGER NOT NULL,
    checked_at INTEGER NOT NULL,
    version TEXT NOT NULL
);
CREATE INDEX checks_by_path ON checks (path, id);
PRAGMA application_id = 1447842379;
PRAGMA user_version = 1;
PRAGMA journal_mode = WAL;
INSERT INTO checks (path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, strict,
                    checked_at, version) VALUES
    (CAST('/m/a.flac' AS BLOB), 1, 2, 100, 5, zeroblob(32), NULL, 1, 'ok', '', 0, 1000, '1.4.0'),
    (CAST('/m/a.flac' AS BLOB), 1, 2, 100, 5, randomblob(32), NULL, 1, 'failed',
     'ERROR_CHANGED_SINCE_LAST_CHECK', 0, 2000, '1.4.0'),
    (CAST('/m/gone.flac' AS BLOB), 0, 0, 0, 0, NULL, NULL, 0, 'forgotten', '', 0, 3000, '1.4.0');
)sql");
}

TEST(FixityStore, ARecordOf140IsReadAndBroughtUpToDateWithItsHistory)
{
    TempDir temp;
    const std::string db = temp / "old.db";
    MakeRecordOf140(db);
    {
        // A reader that may not write reads it as it is.
        FixityStore::Options options;
        options.readOnly = true;
        SqliteFixityStore reader(db, options);
        ASSERT_EQ(StatesUnder(reader, "/m").size(), 2u);
        EXPECT_EQ(StatesUnder(reader, "/m")[0].accepted->checkedAt, 1000);
        EXPECT_EQ(LastComparable(reader, "/m/a.flac")->checkedAt, 1000);
        EXPECT_TRUE(reader.Runs().empty());
    }
    EXPECT_EQ(RawDb(db).Text("PRAGMA user_version"), "1");

    SqliteFixityStore store(db);
    EXPECT_EQ(RawDb(db).Text("PRAGMA user_version"), "6");
    EXPECT_EQ(RawDb(db).Text("SELECT count(*) FROM checks"), "3");
    const std::optional<CheckRecord> last = LatestOf(store, "/m/a.flac");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->checkedAt, 2000);
    EXPECT_EQ(last->change, FileChange::ChangedBehindBack); // known by its text once, by its column since
    EXPECT_EQ(LastComparable(store, "/m/a.flac")->checkedAt, 1000);
    EXPECT_TRUE(LatestOf(store, "/m/gone.flac")->forgotten);
    EXPECT_EQ(LatestOf(store, "/m/gone.flac")->change, std::nullopt);

    // The runs begin with the first run after the upgrade.
    RunRecord run;
    run.startedAt = 4000;
    run.host = "archive-1";
    run.user = "keeper";
    run.version = "1.6.0";
    run.options = "--db old.db";
    run.roots = {"/m"};
    run.machine = "shelf-2";
    run.share = "2/4";
    const int64_t id = store.BeginRun(run);
    RecordCheck(store, Check("/m/b.flac", kIdentity, ShaOf(4), true, false, 4001));
    store.RecordMissing("/m/c.flac");
    RunRecord::Outcome outcome;
    outcome.files = 1;
    outcome.newFiles = 1;
    outcome.exitStatus = 130;
    outcome.stopped = true;
    store.EndRun(4002, outcome);
    EXPECT_EQ(LatestOf(store, "/m/b.flac")->runId, id);
    const std::vector<RunRecord> runs = store.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].host, "archive-1");
    EXPECT_EQ(runs[0].machine, "shelf-2");
    EXPECT_EQ(runs[0].share, "2/4");
    EXPECT_EQ(runs[0].roots, std::vector<std::string>{"/m"});
    EXPECT_EQ(runs[0].endedAt, 4002);
    std::vector<std::pair<int64_t, std::string>> missing;
    store.ReadMissing([&](int64_t run, std::string_view path) { missing.emplace_back(run, path); });
    EXPECT_EQ(missing, (std::vector<std::pair<int64_t, std::string>>{{id, "/m/c.flac"}}));
    ASSERT_TRUE(runs[0].outcome);
    EXPECT_EQ(runs[0].outcome->exitStatus, 130);
    EXPECT_TRUE(runs[0].outcome->stopped);
}

TEST(FixityStore, ACrashLosesOnlyTheBatchInHand)
{
    TempDir temp;
    const std::string db = temp / "fixity.db";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SqliteFixityStore committed(db, Batching(std::chrono::hours(1)));
        RecordCheck(committed, Check("/m/committed.flac", kIdentity, ShaOf(1), true));
        committed.Close();
        SqliteFixityStore store(db, Batching(std::chrono::hours(1)));
        RecordCheck(store, Check("/m/in-hand.flac", kIdentity, ShaOf(2), true));
        _exit(0); // no destructor, no close: as a crash
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    SqliteFixityStore store(db, Waiting(milliseconds(0)));
    EXPECT_TRUE(LatestOf(store, "/m/committed.flac"));
    EXPECT_FALSE(LatestOf(store, "/m/in-hand.flac"));
}

TEST(FixityStore, PathsAreKeptAsExactBytes)
{
    TempDir temp;
    const std::string db = temp / "fixity.db";
    const std::vector<std::string> paths = {
        "/m/\xff\xfe.flac",                                       // not UTF-8
        "/m/caf\xc3\xa9.flac",                                    // composed
        "/m/cafe\xcc\x81.flac",                                   // decomposed: another name
        "/m/line\nbreak\r.flac",                                  // control bytes
        "/m/back\\slash.flac",   std::string("/m/x\0y.flac", 11), // no path holds a NUL, but bytes are bytes
    };
    {
        SqliteFixityStore writer(db);
        for (size_t i = 0; i < paths.size(); ++i)
            RecordCheck(writer, Check(paths[i], kIdentity, ShaOf(static_cast<uint8_t>(i)), true));
        writer.Close();
    }
    SqliteFixityStore store(db);
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::optional<CheckRecord> last = LatestOf(store, paths[i]);
        ASSERT_TRUE(last) << i;
        EXPECT_EQ(last->path, paths[i]);
        EXPECT_EQ(last->sha256, ShaOf(static_cast<uint8_t>(i)));
    }
    std::vector<std::string> sorted = paths;
    std::sort(sorted.begin(), sorted.end()); // as bytes
    std::vector<std::string> listed;
    for (const RecordedFile& file : StatesUnder(store, "/m"))
        listed.push_back(file.latest.path);
    EXPECT_EQ(listed, sorted);
    ASSERT_EQ(StatesUnder(store, "/m/\xff\xfe.flac").size(), 1u);
    EXPECT_EQ(RawDb(db).Text("SELECT DISTINCT typeof(path) FROM checks"), "blob");
}

// Each path's latest row, and the bytes it last had accepted: never those of a
// failed check, and none from before the path was let go.
TEST(FixityStore, RecordedUnderGivesEachPathsLatestCheckAndLastPassBelowAWholeFolderName)
{
    TempDir temp;
    SqliteFixityStore store(temp / "fixity.db");
    int64_t at = 100;
    for (const char* path : {"/a/b/x", "/a/b", "/a/b/c/z", "/a/bc/y", "/a/b0", "/a/b!", "/a/b/x", "/z"})
        RecordCheck(store, Check(path, kIdentity, ShaOf(1), true, false, at++));
    RecordCheck(store, Check("/a/b/c/z", kIdentity, ShaOf(2), false, false, at++)); // damage found: 108
    CheckRecord letGo = Check("/a/bc/y", {}, std::nullopt, false, false, at++);     // 109
    letGo.forgotten = true;
    RecordCheck(store, letGo);

    struct Case {
        const char* folder;
        // path, latest check, last accepted check (0: none)
        std::vector<std::tuple<std::string, int64_t, int64_t>> expected;
    };
    const Case cases[] = {
        {"/a/b", {{"/a/b", 101, 101}, {"/a/b/c/z", 108, 102}, {"/a/b/x", 106, 106}}},
        {"/a/b/", {{"/a/b", 101, 101}, {"/a/b/c/z", 108, 102}, {"/a/b/x", 106, 106}}},
        {"/a/b/x", {{"/a/b/x", 106, 106}}},
        {"/a/bc", {{"/a/bc/y", 109, 0}}},
        {"/a/b/c/z/w", {}},
        {"/",
         {{"/a/b", 101, 101},
          {"/a/b!", 105, 105},
          {"/a/b/c/z", 108, 102},
          {"/a/b/x", 106, 106},
          {"/a/b0", 104, 104},
          {"/a/bc/y", 109, 0},
          {"/z", 107, 107}}},
    };
    for (const Case& c : cases) {
        std::vector<std::tuple<std::string, int64_t, int64_t>> found;
        for (const RecordedFile& file : StatesUnder(store, c.folder))
            found.emplace_back(file.latest.path, file.latest.checkedAt, file.accepted ? file.accepted->checkedAt : 0);
        EXPECT_EQ(found, c.expected) << c.folder;
    }
}

TEST(FixityStore, LastPassMatchingTrustsOnlyAnUndisputedPass)
{
    FileIdentity moved = kIdentity;
    moved.inode += 1;
    FileIdentity otherDevice = kIdentity;
    otherDevice.device += 1;
    FileIdentity longer = kIdentity;
    longer.size += 1;
    FileIdentity touched = kIdentity;
    touched.mtimeNs += 1;
    const std::string path = "/m/a.flac";
    const auto pass = [&](int64_t at, bool strict = false, uint8_t sha = 1, FileIdentity identity = kIdentity) {
        return Check(path, identity, ShaOf(sha), true, strict, at);
    };
    const auto fail = [&](int64_t at, bool strict = false, uint8_t sha = 1, FileIdentity identity = kIdentity) {
        return Check(path, identity, ShaOf(sha), false, strict, at);
    };

    struct Case {
        const char* what;
        std::vector<CheckRecord> history;
        FileIdentity identity;
        std::optional<int64_t> plain; // the pass found for a check without --strict
        std::optional<int64_t> strict;
    };
    const Case cases[] = {
        {"a plain pass", {pass(10)}, kIdentity, 10, std::nullopt},
        {"a strict pass", {pass(10, true)}, kIdentity, 10, 10},
        {"the latest of two passes", {pass(10, true), pass(20)}, kIdentity, 20, 10},
        {"a failure only", {fail(10)}, kIdentity, std::nullopt, std::nullopt},
        {"another inode", {pass(10, true)}, moved, std::nullopt, std::nullopt},
        {"another device", {pass(10, true)}, otherDevice, std::nullopt, std::nullopt},
        {"another size", {pass(10, true)}, longer, std::nullopt, std::nullopt},
        {"another modification time", {pass(10, true)}, touched, std::nullopt, std::nullopt},
        {"changed behind its back since", {pass(10, true), fail(20, false, 2)}, kIdentity, std::nullopt, std::nullopt},
        {"edited since, then its times put back",
         {pass(10, true), pass(20, true, 2, longer)},
         kIdentity,
         std::nullopt,
         std::nullopt},
        {"failed strictly since", {pass(10), fail(20, true)}, kIdentity, 10, std::nullopt},
        {"other bytes found by a strict check since",
         {pass(10), fail(20, true, 2)},
         kIdentity,
         std::nullopt,
         std::nullopt},
        {"failed plainly since", {pass(10, true), fail(20)}, kIdentity, std::nullopt, std::nullopt},
        {"forgotten since",
         {pass(10, true),
          [&] {
              CheckRecord forgotten = Check(path, {}, std::nullopt, false, false, 20);
              forgotten.forgotten = true;
              return forgotten;
          }()},
         kIdentity,
         std::nullopt,
         std::nullopt},
        {"read in part since",
         {pass(10, true), Check(path, kIdentity, std::nullopt, false, false, 20)},
         kIdentity,
         std::nullopt,
         std::nullopt},
        {"a pass of another path",
         {Check("/m/a.flac.bak", kIdentity, ShaOf(1), true, true, 10)},
         kIdentity,
         std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        TempDir temp;
        SqliteFixityStore store(temp / "fixity.db");
        for (const CheckRecord& record : c.history)
            RecordCheck(store, record);
        const std::optional<FileState> state = store.State(path);
        const auto passMatching
            = [&](bool strict) { return state ? UndisputedPass(*state, c.identity, strict) : std::nullopt; };
        const std::optional<CheckSnapshot> plain = passMatching(false);
        const std::optional<CheckSnapshot> strict = passMatching(true);
        EXPECT_EQ(plain ? std::optional(plain->checkedAt) : std::nullopt, c.plain) << c.what;
        EXPECT_EQ(strict ? std::optional(strict->checkedAt) : std::nullopt, c.strict) << c.what << " (strict)";
    }
}

// --- the manifest ----------------------------------------------------------------

TEST(FixityManifest, EscapesNamesAsCoreutilsDoes)
{
    Sha256 digest{};
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<uint8_t>(i * 8 + 7);
    const std::string hex = "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff";
    EXPECT_EQ(Hex(digest), hex);
    struct Case {
        std::string path;
        std::string line;
    };
    const Case cases[] = {
        {"/m/a b.flac", hex + "  /m/a b.flac\n"},
        {"/m/\xff\t.flac", hex + "  /m/\xff\t.flac\n"},
        {"/m/a\\b.flac", "\\" + hex + "  /m/a\\\\b.flac\n"},
        {"/m/a\nb.flac", "\\" + hex + "  /m/a\\nb.flac\n"},
        {"/m/a\rb.flac", "\\" + hex + "  /m/a\\rb.flac\n"},
        {"/m/\\n\n", "\\" + hex + "  /m/\\\\n\\n\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ManifestLine(digest, c.path), c.line);
}

TEST(FixityManifest, Sha256sumVerifiesTheManifest)
{
    TempDir temp;
    const std::string folder = fs::canonical(temp.path()).string();
    const std::vector<std::string> names = {
        "plain.flac",     "back\\slash.flac",  "new\nline.flac", "carriage\rreturn.flac",
        "bytes\xff.flac", "all\\n\n\r\\.flac", "\\leading.flac",
    };
    std::string manifest;
    std::vector<std::string> args = {"/usr/bin/sha256sum"};
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string path = JoinBelow(folder, names[i]);
        const std::string content = "audio " + std::to_string(i);
        WriteAll(path, content);
        ProcessSetup setup;
        setup.input = content; // hashed from standard input: no name involved
        const ProcessResult hashed = RunProcess({"/usr/bin/sha256sum"}, setup);
        ASSERT_EQ(hashed.status, 0);
        const std::optional<Sha256> digest = ParseSha(hashed.out);
        ASSERT_TRUE(digest);
        manifest += ManifestLine(*digest, path);
        args.push_back(path);
    }
    EXPECT_EQ(manifest, RunProcess(args).out) << "lines as sha256sum writes them";

    const std::string list = folder + "/manifest.sha256";
    WriteAll(list, manifest);
    const ProcessResult verified = RunProcess({"/usr/bin/sha256sum", "--check", "--strict", list});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    WriteAll(JoinBelow(folder, names[2]), "rotten");
    const ProcessResult rotten = RunProcess({"/usr/bin/sha256sum", "--check", "--strict", list});
    EXPECT_EQ(rotten.status, 1) << rotten.out << rotten.err;
    EXPECT_NE(rotten.out.find("FAILED"), std::string::npos) << rotten.out;
    EXPECT_NE(rotten.err.find("1 computed checksum did NOT match"), std::string::npos) << rotten.err;
}

TEST(FixityRecord, UtcDateNamesTheDayInUtc)
{
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01"},         {-1, "1969-12-31"},        {951782400, "2000-02-29"},
        {951868799, "2000-02-29"}, {951868800, "2000-03-01"},
    };
    for (const auto& [seconds, date] : cases)
        EXPECT_EQ(UtcDate(seconds), date) << seconds;
}

// A record's location as shown and kept: libpq reads it, and no form of a
// password or TLS key passphrase survives, nor a string it cannot read.
TEST(FixityRecordLocation, NoPasswordSurvivesInAnyForm)
{
    const std::string hidden = "postgresql://(a connection string libpq cannot read, not shown)";
    const std::pair<const char*, std::string> cases[] = {
        {"postgresql://keeper:s3cret@db.example/archive?sslmode=verify-full",
         "postgresql://keeper@db.example/archive?sslmode=verify-full"},
        {"postgresql://keeper:s3%40cret@db.example/archive", "postgresql://keeper@db.example/archive"},
        {"postgresql:///archive?password=s3cret&sslmode=require", "postgresql:///archive?sslmode=require"},
        {"postgresql://h/archive?sslpassword=s3cret", "postgresql://h/archive"},
        {"--db=postgres://u:s3cret@h", "--db=postgres://u@h"},
        {"host=h sslpassword='s3 cret' dbname=x password=s3cret", "dbname=x host=h"},
        // What libpq cannot read, it would quote in its complaint: not shown.
        {"postgresql://u:s3cret%zz@h/db", hidden},
        {"postgresql://u:s3cret@[::1/db", hidden},
        {"postgresql://u:s3c@ret@h/db", hidden},
        {"postgresql://h/db?Password=s3cret", hidden},
        {"host=h Password=s3cret", "(a connection string libpq cannot read, not shown)"},
        // Nothing else is touched.
        {"/srv/records/alpha.db", "/srv/records/alpha.db"},
        {"--format=jsonl", "--format=jsonl"},
        {"postgresql://keeper@db.example/archive", "postgresql://keeper@db.example/archive"},
    };
    for (const auto& [location, shown] : cases) {
        SCOPED_TRACE(location);
        EXPECT_EQ(WithoutPassword(location), shown);
        EXPECT_EQ(WithoutPassword(location).find("s3"), std::string::npos);
    }
}

// libpq's own complaints about these quote the string; the store says in its
// own words what is wrong, before any connection is tried.
TEST(FixityRecordLocation, AConnectionStringLibpqCannotReadIsNotQuoted)
{
    for (const char* location :
         {"postgresql://u:s3cret%zz@localhost:1/db", "postgresql://u:s3cret@[::1:1/db",
          "postgresql://u:s3c@ret@localhost:1/db", "postgresql://localhost:1/db?Password=s3cret"}) {
        SCOPED_TRACE(location);
        try {
            OpenFixityStore(location, {});
            ADD_FAILURE() << "opened";
        } catch (const FixityStoreError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("cannot be opened: libpq cannot read its connection"))
                << error.what();
            EXPECT_EQ(std::string(error.what()).find("s3"), std::string::npos) << error.what();
        }
    }
}

// vellark-cli --db: the fixity record, run end to end on a small archive.

#include "CliRun.h"
#include "RecordTampering.h"
#include "cli/CliOptions.h"
#include "cli/FixityRun.h"
#include "cli/JsonLines.h"
#include "cli/RecordOpening.h"
#include "fixity/OpenFixityStore.h"
#include "fixity/SqliteFixityStore.h"
#include "fixtures/FlacFixtures.h"
#include "run/FileQueue.h"
#include "testsupport/ProcessRun.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace fixtures;

namespace {

// Each file's JSON object by its path, and the summary object.
struct JsonRun {
    std::map<std::string, nlohmann::json> files;
    std::vector<nlohmann::json> missing; // in order, before the summary
    nlohmann::json summary;
};

JsonRun ParseJson(const std::string& out)
{
    JsonRun run;
    for (const std::string& line : Lines(out)) {
        nlohmann::json object = nlohmann::json::parse(line);
        EXPECT_TRUE(run.summary.is_null()) << "the summary comes last";
        if (object["type"] == "summary")
            run.summary = object;
        else if (object["type"] == "missing")
            run.missing.push_back(object);
        else
            run.files[object["path"].get<std::string>()] = object;
    }
    return run;
}

// One value of a query on the record, read beside the program.
std::string RawDbText(const std::string& db, const std::string& sql)
{
    if (IsServerLocation(db))
        return ServerQuery(db, sql);
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    std::string value;
    if (statement && sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return value;
}

std::string Rfc3339(const timespec& time)
{
    tm parts{};
    gmtime_r(&time.tv_sec, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, time.tv_nsec);
    return text;
}

// An edit the file system sees: new bytes and a later modification time.
void Edit(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const timespec before = ModificationTime(path);
    WriteFile(path, bytes);
    const timespec later = {before.tv_sec + 60, before.tv_nsec};
    const timespec times[2] = {later, later};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class CliFixityTest : public CliFixture {
protected:
    static void SetUpTestSuite()
    {
        s_music = new FlacImage(Encode({.seconds = 2}));
        s_other = new FlacImage(Encode({.seconds = 2, .seed = 7}));
    }
    static void TearDownTestSuite()
    {
        delete s_music;
        delete s_other;
    }

    // The stream with a zeroed padding block: bytes that can change while the
    // audio still decodes.
    static std::vector<uint8_t> Padded()
    {
        std::vector<MetadataBlock> blocks = Blocks(*s_music);
        blocks.push_back({.type = 1, .body = std::vector<uint8_t>(64, 0)});
        return WithBlocks(*s_music, blocks);
    }

    // The number of checks in the history, read beside the program.
    std::string CheckCount() const
    {
        if (m_record.OnServer())
            return ServerQuery(m_db, "SELECT count(*) FROM checks") + "\n";
        return RunProcess({FIXITY_OPEN_PROBE, m_db, "count"}).out;
    }

    static FlacImage* s_music;
    static FlacImage* s_other;
    const TestRecord m_record{m_dir.path().string()};
    const std::string m_db = m_record.Location();
    const std::string m_archive = m_dir / "archive";
};

FlacImage* CliFixityTest::s_music = nullptr;
FlacImage* CliFixityTest::s_other = nullptr;

// Every way a file can stand against its last check, in one archive.
TEST_F(CliFixityTest, ComparesEachFileWithItsLastCheck)
{
    const std::vector<uint8_t> padded = Padded();
    const std::string keep = Write("archive/keep.flac", s_music->bytes);
    const std::string retag = Write("archive/retag.flac", s_music->bytes);
    const std::string reencode = Write("archive/a/reencode.flac", s_music->bytes);
    const std::string rot = Write("archive/a/rot.flac", padded);
    const std::string rotBroken = Write("archive/b/rot broken.flac", s_music->bytes);
    const std::string gone = Write("archive/b/gone.flac", s_music->bytes);
    Write("archive/notes.txt", {'x'});

    const ProcessResult first = Cli({"--db", m_db, m_archive});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(first.out.ends_with("6 files, 0 errors\nnew 6, edited 0, changed 0, moved 0, missing 0, unchanged 0\n"))
        << first.out;

    Edit(retag, WithId3v2(*s_music)); // other bytes and size, the same audio
    Edit(reencode, s_other->bytes);   // other audio
    std::vector<uint8_t> rotten = padded;
    rotten[s_music->AudioStart() + 10] = 0x55; // inside the padding: still decodes
    RewriteBehindItsBack(rot, rotten);
    RewriteBehindItsBack(rotBroken, FlipFrameCrc(*s_music, s_music->FrameAt(1.0)));
    std::filesystem::remove(gone);
    const std::string added = Write("archive/b/added.flac", WithId3v2(*s_other)); // bytes never recorded

    const ProcessResult second = Cli({"--db", m_db, "--format=jsonl", m_archive});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err,
              "vellark-cli: edited since the last check, and its audio changed: '" + reencode
                  + "'\nvellark-cli: missing since the last check: '" + gone + "'\n");
    const JsonRun run = ParseJson(second.out);
    struct Expected {
        std::string path;
        const char* verdict;
        std::optional<std::string> error;
        const char* record;
        bool changed;
        std::optional<bool> audioChanged;
    };
    const Expected expected[] = {
        {keep, "ok", {}, "unchanged", false, {}},
        {retag, "ok", {}, "edited", false, false},
        {reencode, "ok", {}, "edited", false, true},
        {rot, "failed", "ERROR_CHANGED_SINCE_LAST_CHECK", "changed", true, {}},
        {rotBroken, "failed", "ERROR_FRAME_CRC_MISMATCH @ 0m 0s", "changed", true, {}},
        {added, "ok", {}, "new", false, {}},
    };
    ASSERT_EQ(run.files.size(), std::size(expected)) << second.out;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.path);
        const nlohmann::json& file = run.files.at(e.path);
        EXPECT_EQ(file["verdict"], e.verdict);
        EXPECT_EQ(file["error"], e.error ? nlohmann::json(*e.error) : nlohmann::json(nullptr));
        EXPECT_EQ(file["record"], e.record);
        EXPECT_EQ(file["changed"], e.changed);
        EXPECT_EQ(file["audio_changed"], e.audioChanged ? nlohmann::json(*e.audioChanged) : nlohmann::json(nullptr));
        EXPECT_EQ(file["size"], std::filesystem::file_size(e.path));
        EXPECT_EQ(file["mtime"], Rfc3339(ModificationTime(e.path)));
        EXPECT_EQ(file["sha256"].get<std::string>().size(), 64u);
        EXPECT_EQ(file["md5_signature"].get<std::string>().size(), 32u);
    }
    EXPECT_EQ(run.summary["new"], 1);
    EXPECT_EQ(run.summary["edited"], 2);
    EXPECT_EQ(run.summary["changed"], 2);
    EXPECT_EQ(run.summary["missing"], 1);
    EXPECT_EQ(run.summary["unchanged"], 1);
    ASSERT_EQ(run.missing.size(), 1u) << second.out;
    EXPECT_EQ(run.missing[0]["path"], gone);
    EXPECT_EQ(run.missing[0]["sha256"], run.files.at(keep)["sha256"]); // the same bytes when recorded

    // Rot is measured against the bytes last accepted, so it does not become
    // the norm by being seen once, whether the audio still decodes or not. The
    // gone file stays missing.
    const ProcessResult third = Cli({"--db", m_db, "-q", m_archive});
    EXPECT_EQ(third.status, 1);
    const std::vector<std::string> lines = Lines(third.out);
    ASSERT_EQ(lines.size(), 4u) << third.out;
    EXPECT_TRUE(lines[0].ends_with(rot + "...ERROR_CHANGED_SINCE_LAST_CHECK")
                || lines[1].ends_with(rot + "...ERROR_CHANGED_SINCE_LAST_CHECK"))
        << third.out;
    EXPECT_TRUE(lines[2].starts_with("6 files, 2 errors [")) << third.out;
    EXPECT_EQ(lines[3], "new 0, edited 0, changed 2, moved 0, missing 1, unchanged 4");
    EXPECT_EQ(third.err, "vellark-cli: missing since the last check: '" + gone + "'\n");
}

// Only a new modification time makes an edit. Other bytes under a kept time
// fail, whatever their size, until a touch accepts them; a new time over the
// path's own accepted bytes is a touch, or a restore after a failure, and
// never a move from a copy elsewhere.
TEST_F(CliFixityTest, AnEditIsANewTimeAndOwnBytesAreNeverAMove)
{
    const std::string grown = Write("archive/grown.flac", s_music->bytes);
    const std::string touched = Write("archive/touched.flac", s_other->bytes);
    const std::string album = Write("archive/Album/03.flac", Padded());
    const std::string compilation = Write("archive/Compilation/07.flac", Padded());
    const std::string rot = Write("archive/rot.flac", s_other->bytes);
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 0);

    // 4 KiB appended, and the time put back as it was.
    std::vector<uint8_t> longer = s_music->bytes;
    longer.resize(longer.size() + 4096, 0);
    const timespec grownTime = ModificationTime(grown);
    WriteFile(grown, longer);
    const timespec times[2] = {grownTime, grownTime};
    ASSERT_EQ(utimensat(AT_FDCWD, grown.c_str(), times, 0), 0);
    Edit(touched, s_other->bytes);
    Edit(album, WithId3v2(*s_music));
    Edit(compilation, Padded());
    RewriteBehindItsBack(rot, FlipFrameCrc(*s_other, s_other->FrameAt(1.0)));

    const std::string date = R"(\d{4}-\d{2}-\d{2})";
    const auto expectLines = [&](const ProcessResult& r, const std::vector<std::pair<std::string, std::string>>& rows) {
        for (const auto& [path, words] : rows) {
            SCOPED_TRACE(path);
            const size_t at = r.out.find(path + "...");
            ASSERT_NE(at, std::string::npos) << r.out;
            const std::string line = r.out.substr(at + path.size() + 3, r.out.find('\n', at) - at - path.size() - 3);
            EXPECT_TRUE(std::regex_match(line, std::regex(words))) << line;
        }
    };
    ProcessResult r = Cli({"--db", m_db, "-j", "1", m_archive});
    EXPECT_EQ(r.status, 1);
    expectLines(r,
                {
                    {grown, "ERROR_CHANGED_SINCE_LAST_CHECK"},
                    {touched, R"(OK \(time changed since )" + date + R"(, bytes as accepted\))"},
                    {album, R"(OK \(edited since )" + date + R"(\))"},
                    {compilation, R"(OK \(time changed since )" + date + R"(, bytes as accepted\))"},
                    {rot, R"(ERROR_FRAME_CRC_MISMATCH @ 0m 0s \(changed since it passed on )" + date + R"(\))"},
                });
    EXPECT_TRUE(r.out.ends_with("new 0, edited 1, changed 2, moved 0, missing 0, unchanged 2\n")) << r.out;

    // A touch accepts the kept-time change as an edit; the rotten file, copied
    // back from a good copy without its times, is restored.
    Edit(grown, longer);
    Edit(rot, s_other->bytes);
    r = Cli({"--db", m_db, "-j", "1", m_archive});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectLines(r,
                {
                    {grown, R"(OK \(edited since )" + date + R"(\))"},
                    {rot, R"(OK \(restored to the bytes accepted on )" + date + R"(\))"},
                });
    EXPECT_TRUE(r.out.ends_with("new 0, edited 1, changed 0, moved 0, missing 0, unchanged 4\n")) << r.out;
}

// --only-new passes a file undecoded when it passed before as it is now; only
// a full run reads the bytes, and finds what changed behind the file system's
// back. A failed check, or a pass of a looser check than asked, is no such pass.
TEST_F(CliFixityTest, OnlyNewSkipsFilesThatPassedAsTheyAreNow)
{
    const std::string good = Write("archive/good.flac", s_music->bytes);
    const std::string rot = Write("archive/rot.flac", s_music->bytes);
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 0);
    RewriteBehindItsBack(rot, FlipFrameCrc(*s_music, s_music->FrameAt(1.0)));
    const std::string added = Write("archive/added.flac", s_music->bytes);

    const std::regex unchanged(R"(\.\.\.OK \(unchanged since \d{4}-\d{2}-\d{2}\)$)");
    ProcessResult r = Cli({"--db", m_db, "--only-new", "-j", "1", good, rot, added});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_TRUE(std::regex_search(lines[0], unchanged)) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[1], unchanged)) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(added + "...OK (new)")) << lines[2]; // a copy of a file still there
    EXPECT_EQ(lines[3], "3 files, 0 errors");
    EXPECT_EQ(lines[4], "new 1, edited 0, changed 0, moved 0, missing 0, unchanged 2");
    EXPECT_EQ(Cli({"--db", m_db, "--only-new", "-q", m_archive}).out, "");

    r = Cli({"--db", m_db, rot});
    EXPECT_EQ(r.status, 1);
    lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // The decoding error names the damage; the record adds that the file passed before.
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex(R"(\[1/1\]\t.*rot\.flac\.\.\.ERROR_FRAME_CRC_MISMATCH @ 0m 0s )"
                                            R"(\(changed since it passed on \d{4}-\d{2}-\d{2}\))")))
        << lines[0];
    EXPECT_EQ(lines[2], "new 0, edited 0, changed 1, moved 0, missing 0, unchanged 0");
    EXPECT_EQ(Cli({"--db", m_db, "--only-new", rot}).status, 1); // its last check failed

    // Nothing recorded passed a strict check yet.
    r = Cli({"--db", m_db, "--only-new", "--strict", good});
    EXPECT_EQ(r.out,
              "[1/1]\t" + good
                  + "...OK\n1 files, 0 errors\nnew 0, edited 0, changed 0, moved 0, missing 0, unchanged 1\n");
    EXPECT_TRUE(std::regex_search(Lines(Cli({"--db", m_db, "--only-new", "--strict", good}).out).at(0), unchanged));
}

// Paths are recorded absolute, with the named folder resolved and the names
// below it as exact bytes; the manifest of them is verified by sha256sum.
TEST_F(CliFixityTest, RecordsAbsolutePathsAsBytesAndTheManifestVerifies)
{
    const std::string odd = Write("archive/sub/caf\xe9 back\\slash\nline.flac", s_music->bytes);
    const std::string plain = Write("archive/plain.flac", s_other->bytes);
    std::filesystem::create_directory_symlink(m_archive, m_dir / "link");

    ProcessResult r = Cli({"--db", m_db, "--format=jsonl", "."}, {.workingDirectory = m_archive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ParseJson(r.out).summary["new"], 2);
    for (const std::string& named : {m_archive, m_dir / "link", m_dir / "link/sub/../"}) {
        SCOPED_TRACE(named);
        r = Cli({"--db", m_db, "--format=jsonl", named});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ParseJson(r.out).summary["unchanged"], 2) << r.out;
    }

    {
        // A run in progress does not hold the manifest up.
        const std::unique_ptr<FixityStore> held = OpenFixityStore(m_db, {});
        r = Cli({"--db", m_db, "--manifest", m_dir / "link"});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string manifest = m_dir / "manifest";
    std::ofstream(manifest, std::ios::binary) << r.out;
    const ProcessResult check = RunProcess({"/usr/bin/sha256sum", "--strict", "-c", manifest});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(Lines(check.out).size(), 2u) << check.out;

    // Only what lies under the path named; nothing for a file not recorded.
    EXPECT_EQ(Lines(Cli({"--db", m_db, "--manifest", plain}).out).size(), 1u);
    EXPECT_EQ(Cli({"--db", m_db, "--manifest", m_dir.path().string() + "/"}).out, r.out);
    EXPECT_EQ(Cli({"--db", m_db, "--manifest", m_dir / "record.db"}).out, "");

    // The manifest tells a changed file.
    RewriteBehindItsBack(odd, FlipFrameCrc(*s_music, s_music->FrameAt(1.0)));
    EXPECT_EQ(RunProcess({"/usr/bin/sha256sum", "--quiet", "-c", manifest}).status, 1);
}

// A stop loses nothing judged and calls nothing missing: the files not reached
// were not looked for.
TEST_F(CliFixityTest, AStopKeepsWhatWasJudgedAndCallsNothingMissing)
{
    // Enough audio that the run is still going when the first line arrives.
    const FlacImage longer = Encode({.seconds = 60});
    for (int i = 0; i < 12; ++i)
        Write("archive/long" + std::to_string(i) + ".flac", longer.bytes);
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 0);
    const std::string count = CheckCount();
    ASSERT_EQ(count, "12\n");

    const ProcessResult stopped = CliSignalledAtFirstLine({"--db", m_db, "--decode-all", "-j", "1", m_archive}, SIGINT);
    EXPECT_EQ(stopped.status, 128 + SIGINT);
    EXPECT_EQ(stopped.err.find("missing"), std::string::npos) << stopped.err;
    // The files judged are recorded; the one in hand, without a verdict, is not.
    const std::vector<std::string> lines = Lines(stopped.out);
    ASSERT_GE(lines.size(), 3u);
    size_t judged = 0;
    for (const std::string& line : lines)
        judged += line.ends_with(".flac...OK");
    EXPECT_GE(judged, 1u);
    EXPECT_EQ(lines.back(), "new 0, edited 0, changed 0, moved 0, missing 0, unchanged " + std::to_string(judged));
    EXPECT_EQ(CheckCount(), std::to_string(12 + judged) + "\n");

    const ProcessResult again = Cli({"--db", m_db, "-q", m_archive});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(again.err, "");
}

// A file deleted on purpose is let go once, and its history stays: later runs
// pass without it, the manifest leaves it out, and a file that turns up again
// at its path is new.
TEST_F(CliFixityTest, ForgetMissingLetsADeletedFileGoOnce)
{
    Write("archive/kept.flac", s_music->bytes);
    const std::string deleted = Write("archive/deleted.flac", s_music->bytes);
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 0);
    std::filesystem::remove(deleted);

    const ProcessResult forget = Cli({"--db", m_db, "--forget-missing", "--format=jsonl", m_archive});
    EXPECT_EQ(forget.status, 0) << forget.err;
    EXPECT_EQ(forget.err, "vellark-cli: missing since the last check, forgotten: '" + deleted + "'\n");
    const JsonRun run = ParseJson(forget.out);
    ASSERT_EQ(run.missing.size(), 1u) << forget.out;
    EXPECT_EQ(run.missing[0]["path"], deleted);
    EXPECT_EQ(run.missing[0]["forgotten"], true);
    EXPECT_EQ(run.summary["missing"], 1);

    const ProcessResult later = Cli({"--db", m_db, "-q", m_archive});
    EXPECT_EQ(later.status, 0) << later.out << later.err;
    EXPECT_EQ(later.err, "");
    EXPECT_EQ(Lines(Cli({"--db", m_db, "--manifest", m_archive}).out).size(), 1u);
    // One check each, and the row that lets the file go; the runs that proved
    // the other file's bytes again added no check to the history.
    EXPECT_EQ(CheckCount(), "3\n");

    Write("archive/deleted.flac", s_music->bytes);
    EXPECT_TRUE(
        Cli({"--db", m_db, m_archive}).out.ends_with("new 1, edited 0, changed 0, moved 0, missing 0, unchanged 1\n"));
    EXPECT_EQ(Cli({"--forget-missing", m_archive}).status, 2);
}

// A folder that could not be read hides its files, which are not missing: the
// folder is named already.
TEST_F(CliFixityTest, NothingIsMissingBelowAFolderThatCouldNotBeRead)
{
    Write("archive/open.flac", s_music->bytes);
    Write("archive/locked/hidden.flac", s_music->bytes);
    const ProcessSetup nobody{.asUnprivilegedUser = true};
    if (Cli({"--version"}, nobody).status != 0)
        GTEST_SKIP() << "the program cannot be run without privileges from here";
    ASSERT_EQ(Cli({"--db", m_db, m_archive}, nobody).status, 0);
    chmod((m_dir / "archive/locked").c_str(), 0);
    const ProcessResult r = Cli({"--db", m_db, m_archive}, nobody);
    chmod((m_dir / "archive/locked").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellark-cli: cannot read folder '" + m_dir / "archive/locked" + "': " + strerror(EACCES) + "\n");
    EXPECT_TRUE(r.out.ends_with("new 0, edited 0, changed 0, moved 0, missing 0, unchanged 1\n")) << r.out;

    // An emptied archive, though, fails.
    std::filesystem::remove_all(m_archive);
    std::filesystem::create_directory(m_archive);
    chmod(m_archive.c_str(), 0777);
    const ProcessResult emptied = Cli({"--db", m_db, "-q", m_archive}, nobody);
    EXPECT_EQ(emptied.status, 1);
    EXPECT_EQ(emptied.out, "0 files, 0 errors\nnew 0, edited 0, changed 0, moved 0, missing 2, unchanged 0\n");
    EXPECT_EQ(Lines(emptied.err).size(), 3u) << emptied.err;
    EXPECT_EQ(Lines(emptied.err).at(0),
              "vellark-cli: no recorded file of '" + m_archive + "' is there; is its disk mounted?");
}

// A database in use makes a second run wait, and give up with exit 2 before
// any file is checked; so does one that cannot be used.
TEST_F(CliFixityTest, ADatabaseInUseOrNotOursEndsTheRunBeforeAnyFile)
{
    if (m_record.OnServer())
        GTEST_SKIP() << "of an SQLite file; the server's own cases are SharedRecord's";
    const std::string good = Write("archive/good.flac", s_music->bytes);
    auto held = std::make_unique<SqliteFixityStore>(m_db);

    // The wait, shortened for the test by its environment variable.
    const ProcessResult busy
        = Cli({"--db", m_db, good},
              {.environment = std::map<std::string, std::string>{{"VELLARK_TEST_DB_WAIT_MS", "50"}}});
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.err, "vellark-cli: database '" + m_db + "' is in use by another run (waited 0.05 s)\n");

    // The run waits while it is held, and goes on once it is let go.
    bool released = false;
    const ProcessResult waited = Cli({"--db", m_db, good}, {.probe = [&](pid_t pid) {
                                         if (!released && BlockedIn(pid, SYS_clock_nanosleep)) {
                                             held.reset();
                                             released = true;
                                         }
                                         return true;
                                     }});
    EXPECT_TRUE(released);
    EXPECT_EQ(waited.status, 0) << waited.err;
    EXPECT_TRUE(waited.out.ends_with("new 1, edited 0, changed 0, moved 0, missing 0, unchanged 0\n")) << waited.out;

    const std::string text = Write("text.db", {'h', 'i', '\n'});
    const std::string fifo = m_dir / "fifo.db";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string db;
        std::string says;
        bool manifest = false;
    };
    const Case cases[] = {
        {text, "is not a Vellark database"},
        {fifo, "is not a Vellark database: not a regular file"},
        {m_dir.path().string(), "cannot be opened: Is a directory"},
        {m_dir / "absent/record.db", "cannot be opened: No such file or directory"},
        // The manifest only reads, and a FIFO would keep it waiting for a writer.
        {text, "is not a Vellark database", true},
        {fifo, "is not a Vellark database: not a regular file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db + (c.manifest ? " (manifest)" : ""));
        HangGuard guard;
        const ProcessResult r = Cli(c.manifest ? std::vector<std::string>{"--db", c.db, "--manifest", good}
                                               : std::vector<std::string>{"--db", c.db, good},
                                    {.probe = [&](pid_t pid) {
                                        guard.Watch(pid);
                                        return true;
                                    }});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("vellark-cli: database '" + c.db + "' " + c.says)) << r.err;
    }
    std::ifstream in(text);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi\n"); // left as it was
}

// Another program's connection that holds the record's write lock
// (BEGIN IMMEDIATE or EXCLUSIVE, with either journal) keeps it from being
// written: the run learns so while it opens the record, so it waits as for
// another run and gives up before any file is checked, and a stop during
// that wait ends it as a stop during a scan does.
TEST_F(CliFixityTest, ARecordHeldByAnotherProgramEndsTheRunBeforeAnyFile)
{
    if (m_record.OnServer())
        GTEST_SKIP() << "of an SQLite file; the server's own cases are SharedRecord's";
    const std::string good = Write("archive/good.flac", s_music->bytes);
    struct Case {
        const char* journal;
        const char* begin;
    };
    const Case cases[] = {
        {"WAL", "BEGIN IMMEDIATE"},
        {"WAL", "BEGIN EXCLUSIVE"},
        {"DELETE", "BEGIN IMMEDIATE"},
        {"DELETE", "BEGIN EXCLUSIVE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.journal) + ", " + c.begin);
        for (const char* end : {"", "-wal", "-shm"})
            std::filesystem::remove(m_db + end);
        SqliteFixityStore(m_db).Close();
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(m_db.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, (std::string("PRAGMA journal_mode = ") + c.journal).c_str(), nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, c.begin, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);

        const ProcessResult held
            = Cli({"--db", m_db, good},
                  {.environment = std::map<std::string, std::string>{{"VELLARK_TEST_DB_WAIT_MS", "50"}}});
        EXPECT_EQ(held.status, 2);
        EXPECT_EQ(held.out, ""); // no file was checked
        EXPECT_EQ(held.err, "vellark-cli: database '" + m_db + "' is held by another program (waited 0.05 s)\n");

        // The whole wait of 30 s, cut short by the stop.
        bool sent = false;
        HangGuard guard;
        const ProcessResult stopped = Cli({"--db", m_db, good}, {.probe = [&](pid_t pid) {
                                              if (!sent && BlockedIn(pid, SYS_clock_nanosleep))
                                                  sent = kill(pid, SIGTERM) == 0;
                                              guard.Watch(pid);
                                              return true;
                                          }});
        EXPECT_TRUE(sent);
        EXPECT_EQ(stopped.status, 128 + SIGTERM);
        EXPECT_EQ(stopped.out, "0 files, 0 errors\n");
        EXPECT_EQ(stopped.err, "vellark-cli: stopped by SIGTERM while opening the database\n");
        sqlite3_close(other);
    }
}

// Output that cannot be written cancels the run at its first failed line: no
// file after the first is judged, as the record, written before each line,
// shows.
TEST_F(CliFixityTest, AFailedWriteOfTheOutputJudgesNoFurtherFile)
{
    const FlacImage longer = Encode({.seconds = 20}); // still in hand when the first line fails
    for (int i = 0; i < 5; ++i)
        Write("archive/long" + std::to_string(i) + ".flac", longer.bytes);
    const ProcessResult r = Cli({"--db", m_db, "-j", "1", m_archive}, {.outputFile = "/dev/full"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vellark-cli: cannot write the output: No space left on device\n");
    EXPECT_EQ(CheckCount(), "1\n");
}

// A record that cannot be written is told once, and the run's exit status is
// 2: found while the record is opened (its first write lies past the file size
// limit), before any file is checked; found during the run (a later one does),
// the run itself goes on and every file keeps its line.
TEST_F(CliFixityTest, ADatabaseThatCannotBeWrittenFailsTheRunWithExitTwo)
{
    if (m_record.OnServer())
        GTEST_SKIP() << "of an SQLite file; the server's own cases are SharedRecord's";
    const FlacImage tiny = Encode({.seconds = 0.01});
    for (int i = 0; i < 300; ++i)
        Write("archive/" + std::to_string(i) + ".flac", tiny.bytes);
    struct Case {
        uint64_t limit;
        std::string out;
    };
    const Case cases[] = {
        {24 * 1024, ""},
        {64 * 1024, "300 files, 0 errors\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        for (const char* end : {"", "-wal", "-shm"})
            std::filesystem::remove(m_db + end);
        const ProcessResult r = Cli({"--db", m_db, "-q", m_archive}, {.fileSizeLimit = c.limit});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with("vellark-cli: database '" + m_db + "' cannot be ")) << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err; // once
        EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
        EXPECT_EQ(c.out.empty(), r.out.empty()) << r.out;
    }
}

TEST_F(CliFixityTest, OptionsOfTheRecordNeedADatabase)
{
    const std::string good = Write("good.flac", s_music->bytes);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--only-new", good},
             {"--manifest", good},
             {"--db", m_db, "--manifest"},
             {"--db", m_db, "--manifest", "--files-from", "-"},
         }) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ProcessResult r = Cli(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.starts_with("vellark-cli: ")) << r.err;
    }
    // A manifest of no record makes none.
    EXPECT_EQ(Cli({"--db", m_db, "--manifest", good}).status, 2);
    EXPECT_FALSE(std::filesystem::exists(m_db));
}

} // namespace

// The manifest holds the bytes each file last passed with: damage found since
// is never blessed by it, and a file that never passed is left out and named.
// Under --manifest-root it checks a copy, from the copy's top.
TEST_F(CliFixityTest, TheManifestHoldsTheLastAcceptedBytesAndChecksACopy)
{
    const std::string good = Write("archive/a/good.flac", s_music->bytes);
    const std::string rot = Write("archive/a/rot.flac", s_music->bytes);
    const std::string edited = Write("archive/b/edited.flac", s_other->bytes);
    const std::string outside = Write("elsewhere/outside.flac", s_music->bytes);
    ASSERT_EQ(Cli({"--db", m_db, m_archive, outside}).status, 0);
    RewriteBehindItsBack(rot, FlipFrameCrc(*s_music, s_music->FrameAt(1.0)));
    Edit(edited, FlipFrameCrc(*s_other, s_other->FrameAt(1.0)));
    const std::string broken = Write("archive/b/broken.flac", FlipFrameCrc(*s_music, s_music->FrameAt(0.5)));
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 1);

    // A shared record's manifest first names the machine it reads.
    const std::string machine
        = m_record.OnServer() ? "vellark-cli: machine '" + HostName() + "' of the shared record\n" : "";
    ProcessResult r = Cli({"--db", m_db, "--manifest", m_archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, machine + "vellark-cli: never passed a check, left out of the manifest: '" + broken + "'\n");
    const std::string manifest = m_dir / "manifest";
    std::ofstream(manifest, std::ios::binary) << r.out;
    ProcessResult check = RunProcess({"/usr/bin/sha256sum", "-c", manifest});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, good + ": OK\n" + rot + ": FAILED\n" + edited + ": FAILED\n");

    // A copy of the archive, checked from its top; what lies outside the root
    // is named and left out.
    std::filesystem::copy(m_archive, m_dir / "copy", std::filesystem::copy_options::recursive);
    Write("copy/a/good.flac", FlipFrameCrc(*s_music, s_music->FrameAt(1.0))); // the copy's own damage
    r = Cli({"--db", m_db, "--manifest", "--manifest-root", m_archive, m_archive, outside});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              machine + "vellark-cli: never passed a check, left out of the manifest: '" + broken
                  + "'\nvellark-cli: outside --manifest-root, left out of the manifest: '" + outside + "'\n");
    std::ofstream(manifest, std::ios::binary) << r.out;
    ProcessSetup inCopy;
    inCopy.workingDirectory = m_dir / "copy";
    check = RunProcess({"/usr/bin/sha256sum", "-c", manifest}, inCopy);
    EXPECT_EQ(check.out, "a/good.flac: FAILED\na/rot.flac: FAILED\nb/edited.flac: FAILED\n");

    EXPECT_EQ(Cli({"--db", m_db, "--manifest-root", m_archive, m_archive}).status, 2); // without --manifest
    EXPECT_EQ(Cli({"--db", m_db, "--manifest", "--manifest-root", m_dir / "nowhere", m_archive}).status, 2);
}

// A file that turns up with the bytes a recorded file last had accepted, where
// that file is gone or holds other bytes now, moved: it is told so, counted as
// moved, and its old path is not missing then or later. The same bytes beside
// a file still there are a copy.
TEST_F(CliFixityTest, MovesAndRenamesAreKnownByTheirBytes)
{
    // Other bytes for each file, but for the twins.
    std::vector<std::vector<uint8_t>> bytes;
    for (int seed = 1; seed <= 7; ++seed)
        bytes.push_back(Encode({.seconds = 0.2 * seed, .seed = static_cast<unsigned>(seed)}).bytes);
    const std::string renamed = Write("archive/a/old name.flac", bytes[0]);
    Write("archive/folder/x.flac", bytes[1]);
    Write("archive/folder/y.flac", bytes[2]);
    const std::string left = Write("archive/swap/left.flac", bytes[3]);
    const std::string right = Write("archive/swap/right.flac", bytes[4]);
    const std::string twinA = Write("archive/twins/a.flac", bytes[5]);
    const std::string twinB = Write("archive/twins/b.flac", bytes[5]);
    const std::string original = Write("archive/copied.flac", bytes[6]);
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 0);

    namespace fs = std::filesystem;
    fs::rename(renamed, m_archive + "/a/new name.flac");
    fs::create_directories(m_archive + "/moved");
    fs::rename(m_archive + "/folder", m_archive + "/moved/folder");
    fs::rename(left, m_archive + "/swap/tmp");
    fs::rename(right, left);
    fs::rename(m_archive + "/swap/tmp", right);
    fs::create_directories(m_archive + "/twins elsewhere");
    fs::rename(twinB, m_archive + "/twins elsewhere/b.flac");
    fs::rename(twinA, m_archive + "/twins/c.flac");
    fs::copy(original, m_archive + "/copy.flac");

    const ProcessResult r = Cli({"--db", m_db, "-j", "2", m_archive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto line = [&](const std::string& relative) {
        for (const std::string& l : Lines(r.out))
            if (const size_t at = l.find(m_archive + "/" + relative + "..."); at != std::string::npos)
                return l.substr(at + m_archive.size() + relative.size() + 4);
        return std::string("(no line)");
    };
    const auto from
        = [&](const std::string& relative) { return "OK (moved from '" + m_archive + "/" + relative + "')"; };
    EXPECT_EQ(line("a/new name.flac"), from("a/old name.flac"));
    EXPECT_EQ(line("moved/folder/x.flac"), from("folder/x.flac"));
    EXPECT_EQ(line("moved/folder/y.flac"), from("folder/y.flac"));
    EXPECT_EQ(line("swap/left.flac"), from("swap/right.flac"));
    EXPECT_EQ(line("swap/right.flac"), from("swap/left.flac"));
    // Twins: by folder first (both in twins/), then by bytes (a before b).
    EXPECT_EQ(line("twins/c.flac"), from("twins/a.flac"));
    EXPECT_EQ(line("twins elsewhere/b.flac"), from("twins/b.flac"));
    EXPECT_EQ(line("copy.flac"), "OK (new)");
    EXPECT_TRUE(line("copied.flac").starts_with("OK (bytes unchanged since ")) << line("copied.flac");
    EXPECT_TRUE(r.out.ends_with("new 1, edited 0, changed 0, moved 7, missing 0, unchanged 1\n")) << r.out;

    // The old paths stay out of later runs; the new one's row names its origin.
    const ProcessResult json = Cli({"--db", m_db, "--format=jsonl", m_archive});
    EXPECT_EQ(json.status, 0) << json.err;
    const JsonRun later = ParseJson(json.out);
    EXPECT_EQ(later.summary["moved"], 0);
    EXPECT_EQ(later.summary["missing"], 0);
    EXPECT_EQ(later.summary["unchanged"], 9);
    EXPECT_EQ(RawDbText(m_db, "SELECT count(*) FROM checks WHERE change = 'moved' AND moved_from IS NOT NULL"), "7");

    // In JSON: the record's word and the path it came from.
    fs::rename(m_archive + "/a/new name.flac", m_archive + "/a/third name.flac");
    const JsonRun moved = ParseJson(Cli({"--db", m_db, "--format=jsonl", m_archive}).out);
    const nlohmann::json& file = moved.files.at(m_archive + "/a/third name.flac");
    EXPECT_EQ(file["record"], "moved");
    EXPECT_EQ(file["moved_from"], m_archive + "/a/new name.flac");
}

// The text log names every change in a run with a record, and the failures
// keep their error texts.
TEST_F(CliFixityTest, TheTextLogNamesNewAndEditedFiles)
{
    const std::string retag = Write("archive/retag.flac", s_music->bytes);
    const std::string same = Write("archive/same.flac", s_other->bytes);
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 0);
    Edit(retag, WithId3v2(*s_music));
    const std::string added = Write("archive/added.flac", Padded());
    const std::string broken = Write("archive/broken.flac", FlipFrameCrc(*s_other, s_other->FrameAt(1.0)));

    const ProcessResult r = Cli({"--db", m_db, "-j", "1", m_archive});
    EXPECT_EQ(r.status, 1);
    const std::string today = "\\d{4}-\\d{2}-\\d{2}";
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_TRUE(lines[0].ends_with(added + "...OK (new)")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(broken + "...ERROR_FRAME_CRC_MISMATCH @ 0m 0s")) << lines[1];
    EXPECT_TRUE(std::regex_search(lines[2], std::regex("retag\\.flac\\.\\.\\.OK \\(edited since " + today + "\\)$")))
        << lines[2];
    EXPECT_TRUE(
        std::regex_search(lines[3], std::regex("same\\.flac\\.\\.\\.OK \\(bytes unchanged since " + today + "\\)$")))
        << lines[3];
    EXPECT_EQ(lines[5], "new 2, edited 1, changed 0, moved 0, missing 0, unchanged 1");
}

// A list run judges missing files below each --root it is given, and nowhere
// else: a share of a split list does not call the others' files missing.
TEST_F(CliFixityTest, AListRunFindsDeletionsBelowItsRootsOnly)
{
    const std::string kept = Write("archive/kept.flac", s_music->bytes);
    const std::string deleted = Write("archive/deleted.flac", s_other->bytes);
    const std::string hidden = Write("archive/.hidden/own.flac", WithId3v2(*s_music));
    const std::string list = m_dir / "list";
    std::ofstream(list) << kept << "\n" << deleted << "\n";
    ASSERT_EQ(Cli({"--db", m_db, "--files-from", list, "--root", m_archive}).status, 0);
    ASSERT_EQ(Cli({"--db", m_db, hidden}).status, 0); // named on its own
    std::filesystem::remove(deleted);
    std::ofstream(list, std::ios::trunc) << kept << "\n";

    ProcessResult r = Cli({"--db", m_db, "--files-from", list});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("missing 0, unchanged 1\n")) << r.out;

    r = Cli({"--db", m_db, "--files-from", list, "--root", m_archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellark-cli: missing since the last check: '" + deleted + "'\n");
    EXPECT_TRUE(r.out.ends_with("missing 1, unchanged 1\n")) << r.out;
    EXPECT_EQ(Cli({"--root", m_archive, kept}).status, 2); // without --db
}

// A mount point left as an empty folder holds none of the files recorded
// below it: said once, the files counted missing, and --forget-missing lets
// none of them go. A folder whose files moved elsewhere in the run is no such
// folder.
TEST_F(CliFixityTest, AFolderThatLostEveryFileMayBeADiskNotMounted)
{
    const std::string disk = m_dir / "disk";
    Write("disk/a.flac", s_music->bytes);
    Write("disk/b.flac", s_other->bytes);
    const std::string kept = Write("other/kept.flac", s_music->bytes);
    ASSERT_EQ(Cli({"--db", m_db, disk, m_dir / "other"}).status, 0);
    std::filesystem::rename(disk, m_dir / "unmounted");
    std::filesystem::create_directory(disk);

    const std::string note = "vellark-cli: no recorded file of '" + disk + "' is there; is its disk mounted?\n";
    ProcessResult r = Cli({"--db", m_db, "--forget-missing", disk, m_dir / "other"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with(note)) << r.err;
    EXPECT_EQ(r.err.find(kept), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.ends_with("missing 2, unchanged 1\n")) << r.out;
    // Nothing was forgotten. Recorded on another device than the folder's
    // now, the files give a hint more.
    RawDbExec(m_db, "UPDATE files SET device = device + 1");
    r = Cli({"--db", m_db, disk});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.starts_with(note + "vellark-cli: '" + disk + "' is on another device than its files were recorded on\n"))
        << r.err;

    // Its files moved to another folder judged in the same run.
    std::filesystem::remove(disk);
    std::filesystem::rename(m_dir / "unmounted", m_dir / "other/moved");
    std::filesystem::create_directory(disk);
    r = Cli({"--db", m_db, "--forget-missing", disk, m_dir / "other"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// A named folder that is gone is said so in plain words, and its recorded
// files are missing, named one by one up to ten and counted beyond; nothing
// lets them go: an unmounted disk must not erase a record.
TEST_F(CliFixityTest, AFolderThatIsGoneMissesAllItsFilesAndIsNeverForgotten)
{
    const std::string disk = m_dir / "disk";
    for (int i = 0; i < 11; ++i)
        Write("disk/music/" + std::to_string(i) + ".flac", s_music->bytes);
    const std::string small = Write("small/only.flac", s_music->bytes);
    ASSERT_EQ(Cli({"--db", m_db, disk + "/music", m_dir / "small"}).status, 0);
    std::filesystem::rename(disk, m_dir / "unmounted");
    std::filesystem::rename(m_dir / "small", m_dir / "small.gone");

    const ProcessResult r = Cli({"--db", m_db, "--format=jsonl", disk + "/music", m_dir / "small"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vellark-cli: cannot access '" + disk
                  + "/music': No such file or directory\n"
                    "vellark-cli: cannot access '"
                  + m_dir / "small"
                  + "': No such file or directory\n"
                    "vellark-cli: missing since the last check, 11 files below: '"
                  + disk
                  + "/music'\n"
                    "vellark-cli: missing since the last check: '"
                  + small + "'\n");
    const JsonRun run = ParseJson(r.out);
    EXPECT_TRUE(run.files.empty()) << r.out;
    EXPECT_EQ(run.missing.size(), 12u);
    EXPECT_EQ(run.summary["missing"], 12);

    const ProcessResult forget = Cli({"--db", m_db, "--forget-missing", disk + "/music"});
    EXPECT_EQ(forget.status, 2);
    EXPECT_EQ(forget.out, "");
    EXPECT_NE(forget.err.find("--forget-missing forgets nothing"), std::string::npos) << forget.err;
    EXPECT_EQ(Cli({"--db", m_db, "-q", disk + "/music"}).status, 1); // still missing

    // A name that was never recorded is still a file that cannot be opened.
    const ProcessResult never = Cli({"--db", m_db, m_dir / "never"});
    EXPECT_EQ(never.status, 1);
    EXPECT_NE(never.out.find("ERROR_OPENING_FILE"), std::string::npos) << never.out;
}

// A disk or folder given up for good is let go by name, as an act of its own:
// never while a file lies below it, so that a mounted disk stays recorded.
TEST_F(CliFixityTest, LettingAFolderGoIsAnActOfItsOwn)
{
    const std::string disk = m_dir / "disk";
    for (int i = 0; i < 3; ++i)
        Write("disk/music/" + std::to_string(i) + ".flac", s_music->bytes);
    const std::string kept = Write("other/kept.flac", s_other->bytes);
    ASSERT_EQ(Cli({"--db", m_db, disk, m_dir / "other"}).status, 0);

    // Mounted: a file of any kind below the folder refuses it.
    Write("disk/notes.txt", {'x'});
    ProcessResult r = Cli({"--db", m_db, "--let-go", disk});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("vellark-cli: --let-go lets nothing go while a file lies below '" + disk + "': '"
                                  + disk + "/"))
        << r.err;
    EXPECT_EQ(Cli({"--db", m_db, "-q", disk, m_dir / "other"}).status, 0) << "nothing was let go";

    // Unmounted, its mount point an empty folder of folders: let go, and the
    // run row says how many.
    std::filesystem::rename(disk, m_dir / "unmounted");
    std::filesystem::create_directories(disk + "/empty");
    r = Cli({"--db", m_db, "--let-go", disk});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vellark-cli: 3 recorded files below '" + disk + "' let go\n");
    // Letting go checked nothing: the other folder's file is still a copy.
    const ProcessResult report = Cli({"--report", "--db", m_db});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    EXPECT_NE(report.out.find("\ncontents 1, copies 1, good 1,"), std::string::npos) << report.out;
    r = Cli({"--db", m_db, disk, m_dir / "other"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("missing 0, unchanged 1\n")) << r.out;
    const nlohmann::json run = nlohmann::json::parse(Lines(Cli({"--db", m_db, "--runs", "--format=jsonl"}).out)[2]);
    EXPECT_EQ(run["kind"], "let go");
    EXPECT_EQ(run["outcome"]["missing"], 3);
    EXPECT_EQ(run["roots"][0]["path"], disk);

    // Nothing left to let go, or a folder that is gone: the other file stays.
    EXPECT_EQ(Cli({"--db", m_db, "--let-go", disk}).status, 1);
    std::filesystem::rename(m_dir / "other", m_dir / "other.gone");
    EXPECT_EQ(Cli({"--db", m_db, "--let-go", m_dir / "other"}).status, 0);
    std::filesystem::rename(m_dir / "other.gone", m_dir / "other");
    r = Cli({"--db", m_db, m_dir / "other"});
    EXPECT_NE(r.out.find("kept.flac...OK (new)\n"), std::string::npos) << r.out;

    for (const std::vector<std::string>& wrong :
         std::vector<std::vector<std::string>>{{"--let-go", disk},
                                               {"--db", m_db, "--let-go", disk, kept},
                                               {"--db", m_db, "--let-go", disk, "--forget-missing"},
                                               {"--db", m_db, "--let-go", disk, "--runs"}})
        EXPECT_EQ(Cli(wrong).status, 2) << wrong.back();
}

// Every run leaves a row: who ran it, where, with which options (no password)
// and how it ended, a stopped run too; the JSON summary names it.
TEST_F(CliFixityTest, EachRunIsRecordedWithItsOutcome)
{
    const FlacImage longer = Encode({.seconds = 60});
    for (int i = 0; i < 6; ++i)
        Write("archive/long" + std::to_string(i) + ".flac", longer.bytes);
    const ProcessResult first = Cli({"--db", m_db, "--format=jsonl", "--strict", m_archive});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(ParseJson(first.out).summary["run_id"], 1);
    const ProcessResult stopped
        = CliSignalledAtFirstLine({"--db", m_db, "--decode-all", "-j", "1", m_archive}, SIGTERM);
    ASSERT_EQ(stopped.status, 128 + SIGTERM);

    const ProcessResult runs = Cli({"--db", m_db, "--runs"});
    EXPECT_EQ(runs.status, 0) << runs.err;
    const std::vector<std::string> lines = Lines(runs.out);
    ASSERT_EQ(lines.size(), 4u) << runs.out;
    EXPECT_TRUE(lines[0].starts_with("RUN  STARTED ")) << lines[0];
    EXPECT_TRUE(lines[3].starts_with("oldest proof: ")) << lines[3];
    const std::string user = getpwuid(geteuid())->pw_name;
    const std::regex finished("^1 +\\S+Z +\\S+Z +\\S+ +- +\\S+ +" + user
                              + " +\\S+ +6 +0 +6 +0 +0 +0 +0 +0 +0 +no +no +'" + m_archive
                              + "' +--db \\S+ --format=jsonl --strict$");
    EXPECT_TRUE(std::regex_search(lines[1], finished)) << lines[1];
    const std::regex wasStopped("^2 .* 143 +yes +no +'" + m_archive + "' +--db \\S+ --decode-all -j 1$");
    EXPECT_TRUE(std::regex_search(lines[2], wasStopped)) << lines[2];

    // The same runs, an object each, for a preservation system to read.
    const ProcessResult json = Cli({"--db", m_db, "--runs", "--format=jsonl"});
    EXPECT_EQ(json.status, 0) << json.err;
    const std::vector<std::string> objects = Lines(json.out);
    ASSERT_EQ(objects.size(), 3u) << json.out;
    const nlohmann::json finishedRun = nlohmann::json::parse(objects[0]);
    EXPECT_EQ(finishedRun["type"], "run");
    EXPECT_EQ(finishedRun["id"], 1);
    EXPECT_EQ(finishedRun["user"], user);
    EXPECT_EQ(finishedRun["roots"], nlohmann::json::array({{{"path", m_archive}}}));
    EXPECT_EQ(finishedRun["outcome"]["files"], 6);
    EXPECT_EQ(finishedRun["outcome"]["stopped"], false);
    EXPECT_EQ(nlohmann::json::parse(objects[1])["outcome"]["exit"], 128 + SIGTERM);
    EXPECT_EQ(finishedRun["outcome"]["edited"], 0);
    EXPECT_EQ(finishedRun["outcome"]["changed_includes_edited"], false);
    EXPECT_EQ(nlohmann::json::parse(objects[2])["type"], "oldest_proof");

    // A run of an earlier version kept one count of edits and changes, and says so.
    RawDbExec(m_db, "UPDATE runs SET edited = NULL WHERE id = 1");
    const ProcessResult older = Cli({"--db", m_db, "--runs"});
    EXPECT_TRUE(std::regex_search(Lines(older.out)[1], std::regex(" 6 +0 +6 +- +0\\+ +0 ")));
    EXPECT_NE(older.out.find("\nchanged N+: a run of an earlier version, which counted its edits as changed too\n"),
              std::string::npos)
        << older.out;
    const nlohmann::json olderRun = JsonLines(Cli({"--db", m_db, "--runs", "--format=jsonl"}).out)[0];
    EXPECT_TRUE(olderRun["outcome"]["edited"].is_null());
    EXPECT_EQ(olderRun["outcome"]["changed_includes_edited"], true);

    // A host name in a record from elsewhere is shown as a path is: a
    // character that reorders text cannot make it read as another.
    RawDbExec(m_db,
              m_record.OnServer() ? "UPDATE runs SET host = E'evil\\u202Egnp.flac' WHERE id = 1"
                                  : "UPDATE runs SET host = 'evil' || char(8238) || 'gnp.flac' WHERE id = 1");
    const ProcessResult shown = Cli({"--db", m_db, "--runs"});
    EXPECT_EQ(shown.out.find("\u202e"), std::string::npos) << shown.out;

    EXPECT_EQ(CommandText({"--db", "postgresql://keeper:s3cret@db.example/archive?sslmode=verify-full",
                           "--db=postgres://u:p@h", "dbname=x password=hunter2 host=h", "two words", "it's"}),
              "--db 'postgresql://keeper@db.example/archive?sslmode=verify-full' --db=postgres://u@h "
              "'dbname=x host=h' 'two words' 'it'\\''s'");
    EXPECT_EQ(WithoutPassword("postgresql:///archive?password=x&sslmode=require"),
              "postgresql:///archive?sslmode=require");
    EXPECT_EQ(Cli({"--runs"}).status, 2);
    EXPECT_EQ(Cli({"--db", m_db, "--runs", m_archive}).status, 2);
}

// --runs --events: each file outcome of each run, in order of run and path, as
// a fixity check event. A proof names the bytes it proved: those accepted
// last, after an edit too, not the first ever checked.
TEST_F(CliFixityTest, EventsNameEachFileOutcomeOfEachRun)
{
    const std::string gone = Write("archive/b\xff gone.flac", Encode({.seconds = 1, .seed = 3}).bytes);
    const std::string good = Write("archive/good.flac", s_music->bytes);
    const std::string rot = Write("archive/rot.flac", s_other->bytes);
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 0);
    Edit(good, Padded());
    RewriteBehindItsBack(rot, FlipFrameCrc(*s_other, s_other->FrameAt(1.0)));
    std::filesystem::remove(gone);
    const JsonRun second = ParseJson(Cli({"--db", m_db, "--format=jsonl", m_archive}).out);
    const std::string edited = second.files.at(good)["sha256"];
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 1);

    const ProcessResult all = Cli({"--db", m_db, "--runs", "--events"});
    ASSERT_EQ(all.status, 0) << all.err;
    std::vector<std::string> seen;
    const std::string user = getpwuid(geteuid())->pw_name;
    for (const nlohmann::json& event : JsonLines(all.out)) {
        EXPECT_EQ(event["type"], "event");
        EXPECT_EQ(event["event_type"], "fixity check");
        EXPECT_EQ(event["agent"]["program"], "vellark-cli");
        EXPECT_EQ(event["agent"]["user"], user);
        EXPECT_FALSE(event["agent"]["version"].is_null()) << event;
        EXPECT_TRUE(std::regex_match(event["event_date_time"].get<std::string>(),
                                     std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
            << event;
        const nlohmann::json& object = event["object"];
        const std::string path = object["path"];
        if (event["event_outcome"] == "missing") {
            EXPECT_EQ(object["path_bytes"], Base64(gone));
            EXPECT_TRUE(object["sha256"].is_null());
            EXPECT_TRUE(event["agent"]["decoding_library"].is_null());
        } else {
            EXPECT_TRUE(event["agent"]["decoding_library"].get<std::string>().starts_with("libFLAC ")) << event;
        }
        if (event["proof"] == "bytes") {
            EXPECT_EQ(object["sha256"], edited) << "a proof names the bytes it proved";
        }
        if (event["event_outcome"] == "fail") {
            EXPECT_TRUE(event["event_outcome_detail"].get<std::string>().starts_with("ERROR_FRAME_CRC_MISMATCH"));
        }
        seen.push_back(std::to_string(event["run_id"].get<int>()) + " " + path.substr(path.rfind('/') + 1, 4) + " "
                       + event["event_outcome"].get<std::string>() + " "
                       + (event["proof"].is_null() ? std::string("-") : event["proof"].get<std::string>()));
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"1 b\\xF pass decoded", "1 good pass decoded", "1 rot. pass decoded",
                                        "2 b\\xF missing -", "2 good pass decoded", "2 rot. fail decoded",
                                        "3 b\\xF missing -", "3 good pass bytes", "3 rot. fail decoded"}));

    // One run's alone, as they are among all.
    const ProcessResult one = Cli({"--db", m_db, "--runs", "--events=2"});
    ASSERT_EQ(one.status, 0) << one.err;
    const std::vector<std::string> lines = Lines(all.out);
    EXPECT_EQ(Lines(one.out), std::vector<std::string>(lines.begin() + 3, lines.begin() + 6));
    EXPECT_EQ(Cli({"--db", m_db, "--runs", "--events=3"}).out, lines[6] + "\n" + lines[7] + "\n" + lines[8] + "\n");

    for (const std::vector<std::string>& wrong :
         std::vector<std::vector<std::string>>{{"--db", m_db, "--events", m_archive},
                                               {"--db", m_db, "--runs", "--events=x"},
                                               {"--db", m_db, "--runs", "--events", "--format=jsonl"}})
        EXPECT_EQ(Cli(wrong).status, 2) << wrong[2];
}

// --only-new vouches for the file a worker opens, not only for the one looked
// up before the run: a file put in its place meanwhile is decoded.
TEST_F(CliFixityTest, OnlyNewVouchesOnlyForTheFileAsOpened)
{
    const std::string good = Write("archive/good.flac", s_music->bytes);
    ASSERT_EQ(Cli({"--db", m_db, good}).status, 0);
    FileQueue queue;
    queue.AppendOnce(good, good);
    NamedPath named;
    named.path = good;
    named.end = 1;
    FixityChoices choices;
    choices.onlyNew = true;
    FixityRun run(m_db, choices, {}, nullptr);
    run.Prepare(queue, {named}, std::nullopt);
    struct stat info { };
    ASSERT_EQ(stat(good.c_str(), &info), 0);
    const FileIdentity asLookedUp = IdentityOf(info);
    EXPECT_TRUE(run.UnchangedPass(1, asLookedUp));
    FileIdentity replaced = asLookedUp;
    replaced.inode += 1;
    EXPECT_FALSE(run.UnchangedPass(1, replaced));
    replaced = asLookedUp;
    replaced.mtimeNs += 1;
    EXPECT_FALSE(run.UnchangedPass(1, replaced));
    run.Finish({});
}

// Two reads that disagree tell of the hardware, not of the file: the record
// keeps the file as it was, neither damaged nor proven again.
TEST_F(CliFixityTest, AnUnstableReadIsNotRecorded)
{
    const std::string good = Write("archive/good.flac", s_music->bytes);
    ASSERT_EQ(Cli({"--db", m_db, good}).status, 0);
    const std::string before = CheckCount();
    FileQueue queue;
    queue.AppendOnce(good, good);
    NamedPath named;
    named.path = good;
    named.end = 1;
    FixityRun run(m_db, {}, {}, nullptr);
    run.Prepare(queue, {named}, std::nullopt);
    struct stat info { };
    ASSERT_EQ(stat(good.c_str(), &info), 0);
    OrderedRun::Result result;
    result.index = 1;
    result.count = 1;
    result.path = good;
    result.outcome = FileOutcome::Failed;
    result.verdict = "ERROR_UNSTABLE_READ (two reads differ: suspect the disk, cable or memory)";
    result.facts.identity = IdentityOf(info);
    result.facts.unstableRead = true;
    const FileFixity finding = run.Review(result);
    EXPECT_FALSE(finding.change);
    run.Finish({});
    EXPECT_EQ(CheckCount(), before);
    const ProcessResult again = Cli({"--db", m_db, good});
    EXPECT_NE(again.out.find("good.flac...OK (bytes unchanged since "), std::string::npos) << again.out;
}

// A full check proves a file whose size, time and bytes are those of its last
// passing check by its digest alone, made under the same rules in the same
// mode or a stricter one; every other file is decoded. --decode-all decodes all.
TEST_F(CliFixityTest, AFileWhoseBytesAreAsLastPassedIsProvenByItsDigest)
{
    const std::string good = Write("archive/good.flac", s_music->bytes);
    const std::string rot = Write("archive/rot.flac", s_other->bytes);
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 0);
    RewriteBehindItsBack(rot, FlipFrameCrc(*s_other, s_other->FrameAt(1.0))); // size and time kept

    const auto proofs = [&](std::vector<std::string> options) {
        std::vector<std::string> args = {"--db", m_db, "--format=jsonl", "-j", "1"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(m_archive);
        const JsonRun run = ParseJson(Cli(args).out);
        std::string seen;
        for (const std::string& path : {good, rot}) {
            const nlohmann::json& file = run.files.at(path);
            seen += file["proof"].get<std::string>() + "/" + file["verdict"].get<std::string>() + " ";
            if (file["proof"] == "bytes") {
                EXPECT_EQ(file["samples_decoded"], 0);
            }
        }
        return seen;
    };
    EXPECT_EQ(proofs({}), "bytes/ok decoded/failed ");
    EXPECT_EQ(proofs({"--decode-all"}), "decoded/ok decoded/failed ");
    EXPECT_EQ(proofs({"--strict"}), "decoded/ok decoded/failed "); // no strict proof yet
    EXPECT_EQ(proofs({"--strict"}), "bytes/ok decoded/failed ");
    EXPECT_EQ(proofs({}), "bytes/ok decoded/failed "); // a strict proof serves a default run
    EXPECT_EQ(proofs({"--only-new"}), "not-read/ok decoded/failed ");

    // The line says the bytes were proven, not that the file was not read.
    const ProcessResult text = Cli({"--db", m_db, good});
    EXPECT_TRUE(std::regex_search(text.out,
                                  std::regex("good\\.flac\\.\\.\\.OK \\(bytes unchanged since "
                                             "\\d{4}-\\d{2}-\\d{2}\\)\n")))
        << text.out;

    // A check recorded under other rules (another version of the decoding
    // library, another program) is not relied on.
    RawDbExec(m_db, "UPDATE files SET rules = 'rules 0; libFLAC 0.0.0'");
    EXPECT_EQ(proofs({}), "decoded/ok decoded/failed ");
    EXPECT_EQ(proofs({}), "bytes/ok decoded/failed ");
}

// --due checks only the files not proven within its days and every new or
// edited one, the longest unproven first; the others are seen (not missing)
// and, with --only-new, pass unread. --runs names the oldest proof.
TEST_F(CliFixityTest, DueChecksTheLongestUnprovenFilesFirst)
{
    const std::string fresh = Write("archive/1 fresh.flac", s_music->bytes);
    const std::string old = Write("archive/2 old.flac", s_other->bytes);
    const std::string older = Write("archive/3 older.flac", WithId3v2(*s_music));
    const std::string gone = Write("archive/4 gone.flac", WithId3v2(*s_other));
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 0);
    const int64_t day = 86400;
    const int64_t now = time(nullptr);
    // Proven long ago: each file's state says when.
    for (const auto& [path, days] : {std::pair{old, 40}, std::pair{older, 90}}) {
        const std::string at = std::to_string(now - days * day);
        RawDbExec(m_db,
                  "UPDATE files SET checked_at = " + at + ", accepted_at = " + at
                      + " WHERE path = " + BytesLiteral(m_db, path));
    }
    std::filesystem::remove(gone);
    const std::string added = Write("archive/0 added.flac", Padded());

    const ProcessResult runs = Cli({"--db", m_db, "--runs"});
    EXPECT_TRUE(runs.out.ends_with(" '" + older + "'\n")) << runs.out;
    EXPECT_NE(runs.out.find("oldest proof: "), std::string::npos) << runs.out;

    ProcessResult r = Cli({"--db", m_db, "--due", "30", "-j", "1", m_archive});
    EXPECT_EQ(r.status, 1); // the missing file
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_TRUE(lines[0].starts_with("[1/3]\t" + added + "...OK (new)")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[2/3]\t" + older + "...OK (bytes unchanged since ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("[3/3]\t" + old + "...OK (bytes unchanged since ")) << lines[2];
    EXPECT_EQ(lines[4], "new 1, edited 0, changed 0, moved 0, missing 1, unchanged 2");
    EXPECT_EQ(r.err, "vellark-cli: missing since the last check: '" + gone + "'\n");
    // The file found missing is no proof a rolling check is behind on, however old.
    const std::string longAgo = std::to_string(now - 200 * day);
    RawDbExec(m_db,
              "UPDATE files SET checked_at = " + longAgo + ", accepted_at = " + longAgo
                  + " WHERE path = " + BytesLiteral(m_db, gone));
    const std::string oldest = Lines(Cli({"--db", m_db, "--runs"}).out).back();
    EXPECT_TRUE(oldest.starts_with("oldest proof: ")) << oldest;
    EXPECT_EQ(oldest.find(gone), std::string::npos) << oldest;

    // Now all are proven within the days: --only-new passes them unread.
    r = Cli({"--db", m_db, "--due", "30", "--only-new", "--forget-missing", "-j", "1", m_archive});
    EXPECT_EQ(r.status, 0) << r.err;
    lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NE(lines[i].find("...OK (unchanged since "), std::string::npos) << lines[i];
    EXPECT_EQ(Cli({"--db", m_db, "--due", "30", "-q", m_archive}).out, "");

    for (const char* bad : {"-1", "x", "1.5", ""})
        EXPECT_EQ(Cli({"--db", m_db, "--due", bad, m_archive}).status, 2) << bad;
    EXPECT_EQ(Cli({"--due", "3", m_archive}).status, 2); // without --db

    // Proven within the days, but edited since: that proof was of other
    // bytes, so the file is due, and first.
    Edit(fresh, Padded());
    r = Cli({"--db", m_db, "--due", "30", "-j", "1", m_archive});
    lines = Lines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_TRUE(lines[0].starts_with("[1/1]\t" + fresh + "...OK (edited since ")) << r.out;
}

// --for starts no file after its time: the run ends as a finished one, says
// how many due files were left, and still judges the missing files from the
// whole scan.
TEST_F(CliFixityTest, ForEndsTheRunAsFinishedAndTellsWhatIsLeft)
{
    const std::string kept = Write("archive/kept.flac", s_music->bytes);
    const std::string gone = Write("archive/gone.flac", s_other->bytes);
    ASSERT_EQ(Cli({"--db", m_db, m_archive}).status, 0);
    std::filesystem::remove(gone);

    // The list comes only once the second is over, so that no file can start in time.
    const std::string fifo = m_dir / "list";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto cutShort = [&](std::vector<std::string> extra) {
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::ofstream(fifo) << kept << "\n";
        });
        std::vector<std::string> args = {"--db", m_db, "--for", "1s", "--files-from", fifo, "--root", m_archive};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult r = Cli(args);
        writer.join();
        return r;
    };
    ProcessResult r = cutShort({});
    EXPECT_EQ(r.status, 1); // the missing file; nothing else was found
    EXPECT_EQ(r.out, "0 files, 0 errors\nnew 0, edited 0, changed 0, moved 0, missing 1, unchanged 0\n");
    EXPECT_EQ(r.err,
              "vellark-cli: missing since the last check: '" + gone
                  + "'\nvellark-cli: --for 1s is over: 1 file left for the next run\n");
    // Ending on time is nothing to mail about; the summary marks the run.
    r = cutShort({"-q", "--format=jsonl"});
    EXPECT_EQ(r.err, "vellark-cli: missing since the last check: '" + gone + "'\n");
    EXPECT_EQ(ParseJson(r.out).summary["cut_short"], true) << r.out;
    // --runs marks the runs that ended on time apart from those that finished.
    const std::vector<nlohmann::json> runs = JsonLines(Cli({"--db", m_db, "--runs", "--format=jsonl"}).out);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0]["outcome"]["cut_short"], false);
    EXPECT_EQ(runs[2]["outcome"]["cut_short"], true);
    const std::vector<std::string> table = Lines(Cli({"--db", m_db, "--runs"}).out);
    EXPECT_TRUE(std::regex_search(table[3], std::regex(" 1 +no +yes +'"))) << table[3];

    for (const char* bad : {"5", "0s", "3d", "1.5h", "h", "-2m"})
        EXPECT_EQ(Cli({"--for", bad, m_archive}).status, 2) << bad;
}

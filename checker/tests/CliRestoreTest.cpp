// vellark-cli --restore: a damaged or missing file brought back from a good
// copy the records name, on one machine or from another, and never left
// worse than it was.

#include "CliRun.h"
#include "RecordTampering.h"
#include "fixtures/FlacFixtures.h"
#include "testsupport/ProcessRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

using namespace fixtures;

namespace {

std::vector<uint8_t> Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every name in a folder, to see that nothing was left behind.
std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename());
    return names;
}

// The outcomes of the restores a record keeps, oldest first, joined by commas.
std::string RecordedOutcomes(const std::string& db)
{
    if (IsServerLocation(db))
        return ServerQuery(db, "SELECT string_agg(outcome, ',' ORDER BY id) FROM restores");
    sqlite3* handle = nullptr;
    std::string outcomes;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_exec(
            handle, "SELECT outcome FROM restores ORDER BY rowid",
            [](void* out, int, char** values, char**) {
                std::string& text = *static_cast<std::string*>(out);
                if (!text.empty())
                    text += ',';
                text += values[0];
                return 0;
            },
            &outcomes, nullptr);
    }
    sqlite3_close(handle);
    return outcomes;
}

class CliRestoreTest : public CliFixture {
protected:
    static void SetUpTestSuite()
    {
        s_music = new FlacImage(Encode({.seconds = 2}));
        s_other = new FlacImage(Encode({.seconds = 1, .seed = 7}));
    }
    static void TearDownTestSuite()
    {
        delete s_music;
        delete s_other;
    }

    // A stand-in for ssh that runs the other machine's command here, joined
    // by spaces for a shell as ssh joins it. `beforeCat` runs first: a fault.
    std::string StandInFetch(const std::string& beforeCat = {})
    {
        const std::string path = m_dir / "fetch";
        std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = -- ] && shift\nshift\n"
                            << beforeCat << "exec /bin/sh -c \"$*\"\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    static FlacImage* s_music;
    static FlacImage* s_other;
};

FlacImage* CliRestoreTest::s_music = nullptr;
FlacImage* CliRestoreTest::s_other = nullptr;

} // namespace

// A primary and its mirror under one record: a rotted file and a lost one come
// back from the mirror, the rotted one kept beside; the plan alone writes
// nothing; the next check and the report read clean.
TEST_F(CliRestoreTest, APrimaryIsRestoredFromItsMirror)
{
    // A name with a line end and a byte that is not UTF-8 comes back exactly.
    const std::string awkward = std::string("disc\n1 \xff") + ".flac";
    const std::string rotted = Write("primary/" + awkward, s_music->bytes);
    const std::string lost = Write("primary/lost.flac", s_other->bytes);
    const std::string mirrorSong = Write("mirror/" + awkward, s_music->bytes);
    Write("mirror/lost.flac", s_other->bytes);
    chmod(mirrorSong.c_str(), 0640);
    const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, mirrorSong.c_str(), old, 0), 0);
    const TestRecord record(m_dir.path());
    const std::string db = record.Location();
    const std::vector<std::string> check
        = {"-q", "--machine", "alpha", "--db", db, m_dir / "primary", m_dir / "mirror"};
    ASSERT_EQ(Cli(check).status, 0);

    const std::vector<uint8_t> damage = FlipFrameCrc(*s_music, s_music->FrameAt(1.0));
    RewriteBehindItsBack(rotted, damage);
    std::filesystem::remove(lost);
    ASSERT_EQ(Cli(check).status, 1);

    const std::vector<std::string> restore = {"--restore", "--machine", "alpha", "--db", db};
    const ProcessResult plan = Cli(restore);
    EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
    EXPECT_NE(plan.out.find("restore '" + (m_dir / "primary/disc\\n1 \\xFF.flac") + "' from alpha '"),
              std::string::npos)
        << plan.out;
    EXPECT_NE(plan.out.find("machine alpha: to restore 2, cannot restore 0, without a good copy 0"), std::string::npos)
        << plan.out;
    EXPECT_EQ(Bytes(rotted), damage);
    EXPECT_FALSE(std::filesystem::exists(lost));

    const ProcessResult applied = Cli({"--restore", "--apply", "--format=jsonl", "--machine", "alpha", "--db", db});
    EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
    std::map<std::string, nlohmann::json> restores;
    for (const nlohmann::json& line : JsonLines(applied.out))
        if (line["type"] == "restore")
            restores[line.contains("path_bytes") ? "rotted" : "lost"] = line;
    ASSERT_EQ(restores.size(), 2u) << applied.out;
    EXPECT_EQ(restores["rotted"]["outcome"], "restored");
    EXPECT_EQ(restores["rotted"]["state"], "changed");
    EXPECT_EQ(restores["lost"]["outcome"], "restored");
    EXPECT_EQ(restores["lost"]["state"], "missing");
    EXPECT_EQ(Bytes(rotted), s_music->bytes);
    EXPECT_EQ(Bytes(lost), s_other->bytes);
    EXPECT_EQ(Bytes(rotted + ".damaged"), damage);
    struct stat info { };
    ASSERT_EQ(stat(rotted.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(Names(m_dir / "primary"), (std::set<std::string>{awkward, awkward + ".damaged", "lost.flac"}));

    const ProcessResult after = Cli({"--machine", "alpha", "--db", db, m_dir / "primary", m_dir / "mirror"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("\\xFF.flac...OK (restored to the bytes accepted on "), std::string::npos) << after.out;
    EXPECT_NE(after.out.find("/lost.flac...OK (restored to the bytes accepted on "), std::string::npos) << after.out;
    const ProcessResult report = Cli({"--report", "--db", db});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    EXPECT_EQ(Cli(restore).status, 0);

    // The restores are events of their run, between the checks before and after.
    const ProcessResult events = Cli({"--machine", "alpha", "--db", db, "--runs", "--events"});
    EXPECT_EQ(events.status, 0) << events.err;
    std::vector<std::string> kinds;
    for (const nlohmann::json& line : JsonLines(events.out))
        if (line["object"]["path"] == lost)
            kinds.push_back(std::string(line["event_type"]) + " " + std::string(line["event_outcome"]));
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"fixity check pass", "fixity check missing", "recovery pass",
                                        "fixity check pass"}))
        << events.out;
}

// What cannot be restored is named, and why; content with no good copy left
// is status 3, a file that cannot be restored status 1.
TEST_F(CliRestoreTest, ThePlanNamesWhatItCannotRestore)
{
    Write("primary/disc1/a.flac", s_music->bytes);
    Write("primary/disc2/b.flac", s_other->bytes);
    Write("mirror/disc1/a.flac", s_music->bytes);
    Write("mirror/disc2/b.flac", s_other->bytes);
    Write("unmounted/c.flac", s_music->bytes);
    const TestRecord record(m_dir.path());
    const std::string db = record.Location();
    const std::vector<std::string> check
        = {"-q", "--machine", "alpha", "--db", db, m_dir / "primary", m_dir / "mirror", m_dir / "unmounted"};
    ASSERT_EQ(Cli(check).status, 0);
    // A folder gone, and a root whose every file is gone: its disk, unmounted.
    std::filesystem::remove_all(m_dir / "primary/disc2");
    std::filesystem::remove(m_dir / "unmounted/c.flac");
    ASSERT_EQ(Cli(check).status, 1);
    const ProcessResult refused = Cli({"--restore", "--apply", "--machine", "alpha", "--db", db});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("cannot restore '" + (m_dir / "primary/disc2/b.flac") + "': its folder is gone\n"),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("cannot restore '" + (m_dir / "unmounted/c.flac") + "': no recorded file of '"
                               + (m_dir / "unmounted") + "' is there; is its disk mounted?\n"),
              std::string::npos)
        << refused.out;
    EXPECT_FALSE(std::filesystem::exists(m_dir / "primary/disc2"));
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "unmounted"));

    // Both copies of one content damaged: nothing to restore from.
    RewriteBehindItsBack(m_dir / "primary/disc1/a.flac", FlipFrameCrc(*s_music, s_music->FrameAt(1.0)));
    RewriteBehindItsBack(m_dir / "mirror/disc1/a.flac", FlipFrameCrc(*s_music, s_music->FrameAt(0.5)));
    ASSERT_EQ(Cli(check).status, 1);
    const ProcessResult none = Cli({"--restore", "--machine", "alpha", "--db", db});
    EXPECT_EQ(none.status, 3) << none.out << none.err;
    EXPECT_NE(none.out.find("cannot restore '" + (m_dir / "primary/disc1/a.flac") + "': no good copy\n"),
              std::string::npos)
        << none.out;
}

// Each fault leaves the damaged file whole and nothing beside it: a good copy
// that now holds other bytes, a target changed while its good copy was read,
// a good copy that is a link.
TEST_F(CliRestoreTest, AFaultLeavesTheDamagedFileUntouched)
{
    struct Case {
        const char* name;
        const char* said;
        std::function<void(const std::string& target, const std::string& source)> fault;
        bool changeTargetWhileReading = false;
    };
    const std::vector<uint8_t> damage = FlipFrameCrc(*s_music, s_music->FrameAt(1.0));
    const std::vector<uint8_t> edited = WithJunkAfter(*s_music);
    const std::vector<Case> cases = {
        {"other bytes", ": other bytes\n",
         [&](const std::string&, const std::string& source) {
             RewriteBehindItsBack(source, FlipFrameCrc(*s_music, s_music->FrameAt(0.5)));
         }},
        {"target changed", ": target changed\n", [](const std::string&, const std::string&) {}, true},
        {"a link", ": good copy is not a regular file\n",
         [&](const std::string&, const std::string& source) {
             const std::string elsewhere = source + ".elsewhere";
             std::filesystem::rename(source, elsewhere);
             std::filesystem::create_symlink(elsewhere, source);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = m_dir / c.name;
        const std::string target = Write(std::string(c.name) + "/primary/song.flac", s_music->bytes);
        const std::string source = Write(std::string(c.name) + "/mirror/song.flac", s_music->bytes);
        const TestRecord record(root);
        const std::string db = record.Location();
        const std::vector<std::string> check
            = {"-q", "--machine", "alpha", "--db", db, root + "/primary", root + "/mirror"};
        ASSERT_EQ(Cli(check).status, 0);
        RewriteBehindItsBack(target, damage);
        ASSERT_EQ(Cli(check).status, 1);
        c.fault(target, source);
        const std::set<std::string> before = Names(root + "/primary");

        ProcessSetup setup;
        if (c.changeTargetWhileReading) {
            setup.holdAfterOpening = source;
            setup.whileHeld = [&] { WriteFile(target, edited); };
        }
        const ProcessResult restore = Cli({"--restore", "--apply", "--machine", "alpha", "--db", db}, setup);
        EXPECT_EQ(restore.status, 1) << restore.out << restore.err;
        EXPECT_NE(restore.out.find("not restored '" + target + "' from alpha '" + source + "' (sha256 "),
                  std::string::npos)
            << restore.out;
        EXPECT_NE(restore.out.find(c.said), std::string::npos) << restore.out;
        EXPECT_EQ(Bytes(target), c.changeTargetWhileReading ? edited : damage);
        EXPECT_EQ(Names(root + "/primary"), before);
    }
}

// A good copy on another machine comes through the fetch command, its path
// quoted for the other machine's shell whatever it holds; a stop during the
// copy leaves the target whole, and a second restore meanwhile is refused, as
// a second run on the record is.
TEST_F(CliRestoreTest, AnotherMachinesCopyComesThroughTheFetchCommand)
{
    const std::string awkward = "it's $(touch pwned); `touch pwned2` \"x\"\nnext \\ *.flac";
    const std::string target = Write("alpha/song.flac", s_music->bytes);
    const std::string source = Write("beta/" + awkward, s_music->bytes);
    // A record of each machine's, or on the server one record both share.
    const TestRecord record(m_dir.path());
    const std::string alphaDb = record.OnServer() ? record.Location() : std::string(m_dir / "alpha.db");
    const std::string betaDb = record.OnServer() ? record.Location() : std::string(m_dir / "beta.db");
    ASSERT_EQ(Cli({"-q", "--machine", "alpha", "--db", alphaDb, m_dir / "alpha"}).status, 0);
    ASSERT_EQ(Cli({"-q", "--machine", "beta", "--db", betaDb, m_dir / "beta"}).status, 0);
    const std::vector<uint8_t> damage = FlipFrameCrc(*s_music, s_music->FrameAt(1.0));
    RewriteBehindItsBack(target, damage);
    ASSERT_EQ(Cli({"-q", "--machine", "alpha", "--db", alphaDb, m_dir / "alpha"}).status, 1);
    std::vector<std::string> restore = {"--restore", "--apply", "--machine", "alpha", "--db", alphaDb};
    if (!record.OnServer())
        restore.insert(restore.end(), {"--db", betaDb});
    ProcessSetup inFolder;
    inFolder.workingDirectory = m_dir.path();

    // Stopped while the bytes come: the fetch hangs once some are through.
    const std::string marker = m_dir / "halfway";
    std::vector<std::string> stopped = restore;
    stopped.insert(stopped.end(),
                   {"--fetch-command",
                    StandInFetch("/bin/sh -c \"$*\" | head -c 5000; touch '" + marker + "'; exec sleep 60\n")});
    ProcessResult second;
    bool sent = false;
    HangGuard guard;
    ProcessSetup watched = inFolder;
    watched.probe = [&](pid_t pid) {
        guard.Watch(pid);
        if (!sent && std::filesystem::exists(marker)) {
            ProcessSetup quick = inFolder;
            // The test's own environment, which names the server, and a short wait.
            std::map<std::string, std::string> environment;
            for (char** entry = environ; *entry; ++entry)
                if (const char* equals = std::strchr(*entry, '='))
                    environment[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
            environment["VELLARK_TEST_DB_WAIT_MS"] = "200";
            quick.environment = environment;
            second = Cli(restore, quick);
            kill(pid, SIGTERM);
            sent = true;
        }
        return true;
    };
    const ProcessResult stop = Cli(stopped, watched);
    EXPECT_FALSE(guard.Fired());
    EXPECT_EQ(stop.status, 128 + SIGTERM) << stop.out << stop.err;
    EXPECT_EQ(second.status, 2) << second.out << second.err;
    EXPECT_NE(second.err.find("is in use by another run"), std::string::npos) << second.err;
    EXPECT_EQ(Bytes(target), damage);
    EXPECT_EQ(Names(m_dir / "alpha"), std::set<std::string>{"song.flac"});

    std::vector<std::string> fetched = restore;
    // The other machine names an owner this one does not know: the mode and
    // time are given, the owner is said to be left.
    const std::string fakes = m_dir / "fakes";
    std::filesystem::create_directories(fakes);
    std::ofstream(fakes + "/stat") << "#!/bin/sh\necho 'keeper root 640 1600000000'\n";
    std::filesystem::permissions(fakes + "/stat", std::filesystem::perms::owner_all);
    fetched.insert(fetched.end(), {"--fetch-command", StandInFetch("PATH='" + fakes + "':$PATH; export PATH\n")});
    const ProcessResult restored = Cli(fetched, inFolder);
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_NE(restored.out.find("restored '" + target + "' from beta '"), std::string::npos) << restored.out;
    if (getpwnam("keeper") == nullptr) {
        EXPECT_NE(restored.out.find("; owner not kept: no owner 'keeper' here\n"), std::string::npos) << restored.out;
    }
    struct stat info { };
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(Bytes(target), s_music->bytes);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "pwned2"));

    // A fetch that fails leaves nothing either.
    RewriteBehindItsBack(target, damage);
    ASSERT_EQ(Cli({"-q", "--machine", "alpha", "--db", alphaDb, m_dir / "alpha"}).status, 1);
    std::vector<std::string> failing = restore;
    failing.insert(failing.end(), {"--fetch-command", "false"});
    const ProcessResult failed = Cli(failing, inFolder);
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    EXPECT_NE(failed.out.find(": fetch failed ('false' ended with exit status 1)\n"), std::string::npos) << failed.out;
    EXPECT_EQ(Bytes(target), damage);
    EXPECT_EQ(Names(m_dir / "alpha"), (std::set<std::string>{"song.flac", "song.flac.damaged"}));
    // Each restore begun is an event of its run, with its outcome, and the
    // record keeps what was not kept and why one failed.
    EXPECT_EQ(RecordedOutcomes(alphaDb), "stopped,restored,fetch failed");
    const ProcessResult events = Cli({"--machine", "alpha", "--db", alphaDb, "--runs", "--events"});
    EXPECT_EQ(events.status, 0) << events.err;
    std::vector<nlohmann::json> details;
    for (const nlohmann::json& line : JsonLines(events.out))
        if (line["event_type"] == "recovery")
            details.push_back(line["event_outcome_detail"]);
    const nlohmann::json ownerLeft = getpwnam("keeper") == nullptr
        ? nlohmann::json("owner not kept: no owner 'keeper' here")
        : nlohmann::json(nullptr);
    EXPECT_EQ(details,
              (std::vector<nlohmann::json>{"stopped", ownerLeft, "fetch failed ('false' ended with exit status 1)"}))
        << events.out;
}

// A disk too full for the restored bytes: the damaged file stays as it was,
// and no part of the new one is left. A small tmpfs in a mount namespace of
// the test's own stands in for the disk.
TEST_F(CliRestoreTest, AFullDiskLeavesTheDamagedFileWhole)
{
    if (RunProcess({"/usr/bin/unshare", "-r", "-m", "/bin/true"}).status != 0)
        GTEST_SKIP() << "no user or mount namespaces to make a small disk in";
    const std::string disk = m_dir / "disk";
    std::filesystem::create_directories(disk);
    const std::string good = Write("mirror/song.flac", s_music->bytes);
    const std::string damaged = Write("damaged.bin", FlipFrameCrc(*s_music, s_music->FrameAt(1.0)));
    const std::string db = m_dir / "music.db";
    // Room for the damaged file and less than a second copy.
    const size_t room = s_music->bytes.size() + 64 * 1024;
    const std::string script = "mount -t tmpfs -o size=" + std::to_string(room) + " tmpfs \"$1\" || exit 99\n"
        + "mkdir \"$1/primary\" && cp \"$2\" \"$1/primary/song.flac\" || exit 99\n"
        + "\"$4\" -q --machine alpha --db \"$5\" \"$1/primary\" \"$(dirname \"$2\")\" || exit 98\n"
        + "cp \"$3\" \"$1/primary/song.flac\" && \"$4\" -q --machine alpha --db \"$5\" \"$1/primary\" "
          "\"$(dirname \"$2\")\" >/dev/null\n"
        + "\"$4\" --restore --apply --machine alpha --db \"$5\"\n"
        + "echo \"status $?\"\ncmp -s \"$3\" \"$1/primary/song.flac\" && echo untouched\nls -A \"$1/primary\"\n";
    const ProcessResult run
        = RunProcess({"/usr/bin/unshare", "-r", "-m", "/bin/sh", "-c", script, "sh", disk, good, damaged, kCli, db});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(": cannot write (" + std::string(std::strerror(ENOSPC)) + ")\n"), std::string::npos)
        << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with("status 2\nuntouched\nsong.flac\n")) << run.out;
}

// A file damaged before its first check has no accepted bytes, so no good
// copy; a copy whose decoded audio matches the MD5 signature its stream
// states is named as the same audio, and used only with --same-audio, since
// its tags may differ.
TEST_F(CliRestoreTest, ACopyOfTheSameAudioIsUsedOnlyWhenAsked)
{
    const std::vector<uint8_t> damage = FlipFrameCrc(*s_music, s_music->FrameAt(1.0));
    const std::vector<uint8_t> tagged = WithId3v2(*s_music);
    const std::string target = Write("primary/song.flac", damage);
    const std::string mirror = Write("mirror/song.flac", tagged);
    Write("primary/other.flac", s_other->bytes);
    const TestRecord record(m_dir.path());
    const std::string db = record.Location();
    ASSERT_EQ(Cli({"-q", "--machine", "alpha", "--db", db, m_dir / "primary", m_dir / "mirror"}).status, 1);

    const ProcessResult report = Cli({"--report", "--db", db});
    EXPECT_EQ(report.status, 3) << report.out << report.err;
    EXPECT_NE(report.out.find("; no good copy; same audio: alpha '" + mirror + "'\n"), std::string::npos) << report.out;
    const ProcessResult refused = Cli({"--restore", "--apply", "--machine", "alpha", "--db", db});
    EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("cannot restore '" + target + "': no good copy; same audio: alpha '" + mirror
                               + "' (--same-audio restores from it)\n"),
              std::string::npos)
        << refused.out;
    EXPECT_EQ(Bytes(target), damage);

    const ProcessResult restored = Cli({"--restore", "--apply", "--same-audio", "--machine", "alpha", "--db", db});
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_NE(restored.out.find("restored '" + target + "' from alpha '" + mirror + "' (same audio, sha256 "),
              std::string::npos)
        << restored.out;
    EXPECT_EQ(Bytes(target), tagged);
    EXPECT_EQ(Cli({"-q", "--machine", "alpha", "--db", db, m_dir / "primary", m_dir / "mirror"}).status, 0);
    EXPECT_EQ(Cli({"--report", "--db", db}).status, 0);
}

// A record is input: a path in it that climbs out of the folders its runs
// judged is refused, and nothing is written there.
TEST_F(CliRestoreTest, APathThatLeavesTheJudgedFoldersIsRefused)
{
    const std::string lost = Write("primary/song.flac", s_music->bytes);
    Write("primary/kept.flac", s_other->bytes);
    Write("mirror/song.flac", s_music->bytes);
    const std::string db = m_dir / "music.db";
    const std::vector<std::string> check
        = {"-q", "--machine", "alpha", "--db", db, m_dir / "primary", m_dir / "mirror"};
    ASSERT_EQ(Cli(check).status, 0);
    std::filesystem::remove(lost);
    ASSERT_EQ(Cli(check).status, 1);
    const std::string climbing = m_dir / "primary/../escape.flac";
    for (const char* table : {"files", "missing"})
        RawDbExec(db,
                  std::string("UPDATE ") + table + " SET path = " + BytesLiteral(db, climbing)
                      + " WHERE path = " + BytesLiteral(db, lost));
    const ProcessResult refused = Cli({"--restore", "--apply", "--machine", "alpha", "--db", db});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("cannot restore '" + climbing
                               + "': its path lies outside every folder the record judged\n"),
              std::string::npos)
        << refused.out;
    EXPECT_FALSE(std::filesystem::exists(m_dir / "escape.flac"));
}

// Four stand-in hosts, each with its record (or one record they share on the
// server): a rotted file on one and a lost one on another come back from the
// fourth's mirror, and the report over all of them reads clean again.
TEST_F(CliRestoreTest, FourHostsEndWithACleanReport)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> hosts
        = {{"host1", {"a.flac", "b.flac"}}, {"host2", {"c.flac", "e.flac"}}, {"host3", {"d.flac"}}};
    const auto bytesOf = [&](const std::string& name) {
        return name == "a.flac" || name == "c.flac" ? s_music->bytes : s_other->bytes;
    };
    const TestRecord shared(m_dir.path());
    const auto recordOf = [&](const std::string& host) {
        return shared.OnServer() ? shared.Location() : std::string(m_dir / (host + ".db"));
    };
    std::vector<std::string> records;
    for (const char* host : {"host1", "host2", "host3", "host4"})
        if (!shared.OnServer() || records.empty())
            records.insert(records.end(), {"--db", recordOf(host)});
    const auto check = [&](const std::string& host) {
        return Cli({"-q", "--machine", host, "--db", recordOf(host), m_dir / host});
    };
    for (const auto& [host, names] : hosts)
        for (const std::string& name : names) {
            Write(host + "/music/" + name, bytesOf(name));
            Write("host4/mirror/" + name, bytesOf(name));
        }
    for (const char* host : {"host1", "host2", "host3", "host4"})
        ASSERT_EQ(check(host).status, 0) << host;

    const std::string rotted = m_dir / "host1/music/a.flac";
    const std::string lost = m_dir / "host2/music/c.flac";
    RewriteBehindItsBack(rotted, FlipFrameCrc(*s_music, s_music->FrameAt(1.0)));
    std::filesystem::remove(lost);
    ASSERT_EQ(check("host1").status, 1);
    ASSERT_EQ(check("host2").status, 1);
    std::vector<std::string> report = {"--report"};
    report.insert(report.end(), records.begin(), records.end());
    ASSERT_EQ(Cli(report).status, 1);

    for (const char* host : {"host1", "host2"}) {
        std::vector<std::string> restore
            = {"--restore", "--apply", "--machine", host, "--fetch-command", StandInFetch()};
        restore.insert(restore.end(), records.begin(), records.end());
        const ProcessResult restored = Cli(restore);
        EXPECT_EQ(restored.status, 0) << host << restored.out << restored.err;
        EXPECT_NE(restored.out.find("' from host4 '" + (m_dir / "host4/mirror/")), std::string::npos) << restored.out;
        EXPECT_NE(restored.out.find(", restored 1, not restored 0,"), std::string::npos) << restored.out;
    }
    EXPECT_EQ(Bytes(rotted), s_music->bytes);
    EXPECT_EQ(Bytes(lost), s_music->bytes);
    // A restore checks nothing: each machine's last run is its last check.
    std::vector<std::string> jsonReport = report;
    jsonReport.push_back("--format=jsonl");
    for (const nlohmann::json& line : JsonLines(Cli(jsonReport).out))
        if (line["type"] == "machine" && line["machine"] == "host1") {
            EXPECT_EQ(line["last_run"]["exit_status"], 1) << line;
        }
    EXPECT_EQ(check("host1").status, 0);
    EXPECT_EQ(check("host2").status, 0);
    const ProcessResult clean = Cli(report);
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
}

// --restore takes its records and its own options, and nothing of a check.
TEST_F(CliRestoreTest, UsageOfRestoreIsChecked)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--restore"}, "--restore needs --db FILE"},
        {{"--restore", "--db", "r.db", "music"}, "--restore takes no path"},
        {{"--restore", "--report", "--db", "r.db"}, "--restore is a command of its own"},
        {{"--restore", "--due", "3", "--db", "r.db"}, "--restore checks nothing"},
        {{"--restore", "--format=csv", "--db", "r.db"}, "--format csv is for --report"},
        {{"--apply", "music"}, "--apply is for --restore"},
        {{"--same-audio", "music"}, "--same-audio is for --restore"},
        {{"--restore", "--fetch-command=", "--db", "r.db"}, "--fetch-command needs a command"},
    };
    for (const auto& [args, said] : cases) {
        const ProcessResult run = Cli(args);
        EXPECT_EQ(run.status, 2) << testing::PrintToString(args);
        EXPECT_NE(run.err.find("vellark-cli: " + said), std::string::npos) << run.err;
    }
}

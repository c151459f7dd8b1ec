// The fixity record's behaviour, the same on each store: an SQLite file, and a
// PostgreSQL server that many machines write at once.
//
// The PostgreSQL cases need a server: they run inside pg_virtualenv, which
// sets PG* for a throwaway one (see CMakeLists.txt), and skip without it.

#include "CliRun.h"
#include "RecordTampering.h"
#include "fixtures/FlacFixtures.h"
#include "testsupport/ProcessRun.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace fixtures;

namespace {

enum class Store { Sqlite, Postgres };

// Runs SQL on the throwaway server, as its superuser; the error when it fails.
std::string ServerExec(const std::string& database, const std::string& sql)
{
    PGconn* connection = PQconnectdb(("dbname=" + database).c_str());
    std::string error;
    if (PQstatus(connection) != CONNECTION_OK) {
        error = PQerrorMessage(connection);
    } else {
        PGresult* result = PQexec(connection, sql.c_str());
        if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
            error = PQerrorMessage(connection);
        PQclear(result);
    }
    PQfinish(connection);
    return error;
}

// The first value of a query on the throwaway server, as text.
std::string ServerText(const std::string& database, const std::string& sql)
{
    return ServerQuery("postgresql:///" + database, sql);
}

// The first value of a query on an SQLite record, as text.
std::string RawDbText(const std::string& db, const std::string& sql)
{
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return value;
}

// The test's environment (the server's PG* among it), and one setting more.
std::map<std::string, std::string> EnvironmentWith(const std::string& name, const std::string& value)
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos)
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment[name] = value;
    return environment;
}

void Touch(const std::string& path, int seconds)
{
    struct stat info { };
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    const timespec later = {info.st_mtim.tv_sec + seconds, info.st_mtim.tv_nsec};
    const timespec times[2] = {later, later};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class RecordStores : public CliFixture, public testing::WithParamInterface<Store> {
protected:
    static void SetUpTestSuite()
    {
        s_music = new FlacImage(Encode({.seconds = 1}));
        s_other = new FlacImage(Encode({.seconds = 1, .seed = 5}));
    }
    static void TearDownTestSuite()
    {
        delete s_music;
        delete s_other;
    }

    void SetUp() override
    {
        if (GetParam() == Store::Sqlite) {
            m_record = m_dir / "record.db";
            return;
        }
        if (!std::getenv("PGHOST") && !std::getenv("PGSERVICE"))
            GTEST_SKIP() << "no PostgreSQL server: these cases run inside pg_virtualenv";
        static int count = 0;
        m_database = "vellark_" + std::to_string(getpid()) + "_" + std::to_string(++count);
        ASSERT_EQ(ServerExec("postgres", "CREATE DATABASE " + m_database), "");
        m_record = "postgresql:///" + m_database;
    }

    void TearDown() override
    {
        if (!m_database.empty())
            ServerExec("postgres", "DROP DATABASE IF EXISTS " + m_database + " WITH (FORCE)");
    }

    ProcessResult Check(const std::string& machine, std::vector<std::string> args, const ProcessSetup& setup = {})
    {
        args.insert(args.begin(), {"--machine", machine, "--db", m_record});
        return Cli(args, setup);
    }

    // The record as 1.7.0 left it: no identity, no restores, runs without
    // their host's identity and edits, and on the server a path's whole
    // bytes as the key of its state.
    void BackToSchemaFive()
    {
        const char* runColumns[] = {"edited", "cut_short", "host_id", "took_over_from", "share_rule", "kind"};
        if (GetParam() == Store::Sqlite) {
            std::string sql = "DROP TABLE restores; DROP TABLE record_identity; PRAGMA user_version = 5;";
            for (const char* column : runColumns)
                sql += std::string(" ALTER TABLE runs DROP COLUMN ") + column + ";";
            RawDbExec(m_record, sql);
            return;
        }
        std::string sql = "DROP TABLE restores; DELETE FROM vellark_record WHERE key = 'identity'; UPDATE "
                          "vellark_record SET value = '5' WHERE key = 'schema'; DROP INDEX files_by_path; ALTER "
                          "TABLE files ADD CONSTRAINT files_machine_path_key UNIQUE (machine, path);";
        for (const char* column : runColumns)
            sql += std::string(" ALTER TABLE runs DROP COLUMN ") + column + ";";
        ASSERT_EQ(ServerExec(m_database, sql), "");
    }

    std::string Identity() const
    {
        return GetParam() == Store::Sqlite ? RawDbText(m_record, "SELECT id FROM record_identity")
                                           : ServerText(m_database,
                                                        "SELECT value FROM vellark_record WHERE key = "
                                                        "'identity'");
    }

    static FlacImage* s_music;
    static FlacImage* s_other;
    std::string m_record;
    std::string m_database;
};

FlacImage* RecordStores::s_music = nullptr;
FlacImage* RecordStores::s_other = nullptr;

std::string StoreName(const testing::TestParamInfo<Store>& info)
{
    return info.param == Store::Sqlite ? "Sqlite" : "Postgres";
}

} // namespace

// What a run says of each file against its last check, and what the record
// keeps of it: the same words and exit statuses on either store.
TEST_P(RecordStores, ChecksEachFileAgainstItsLastCheck)
{
    const std::string keep = Write("music/keep.flac", s_music->bytes);
    const std::string retag = Write("music/retag.flac", s_other->bytes);
    const std::string gone = Write("music/gone.flac", WithId3v2(*s_music));
    const std::string moved = Write("music/old/moved.flac", WithId3v2(*s_other));
    const std::string music = m_dir / "music";

    const ProcessResult first = Check("alpha", {music});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(first.out.ends_with("new 4, edited 0, changed 0, moved 0, missing 0, unchanged 0\n")) << first.out;
    // Every file was proven just now: none is due, and none is missing.
    const ProcessResult notDue = Check("alpha", {"--due", "30", music});
    EXPECT_EQ(notDue.status, 0) << notDue.err;
    EXPECT_TRUE(notDue.out.starts_with("0 files, 0 errors\n")) << notDue.out;

    // Retagged: a padding block more, the audio as it was.
    std::vector<MetadataBlock> blocks = Blocks(*s_other);
    blocks.push_back({.type = 1, .body = std::vector<uint8_t>(64, 0)});
    Write("music/retag.flac", WithBlocks(*s_other, blocks));
    Touch(retag, 60);
    std::filesystem::remove(gone);
    std::filesystem::create_directories(m_dir / "music/new");
    std::filesystem::rename(moved, m_dir / "music/new/moved.flac");
    const ProcessResult second = Check("alpha", {music});
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.out.find("keep.flac...OK (bytes unchanged since "), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("retag.flac...OK (edited since "), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("moved.flac...OK (moved from '" + moved + "')"), std::string::npos) << second.out;
    EXPECT_TRUE(second.out.ends_with("new 0, edited 1, changed 0, moved 1, missing 1, unchanged 1\n")) << second.out;
    EXPECT_EQ(second.err, "vellark-cli: missing since the last check: '" + gone + "'\n");

    const ProcessResult onlyNew = Check("alpha", {"--only-new", "--forget-missing", music});
    EXPECT_EQ(onlyNew.status, 0) << onlyNew.err;
    EXPECT_NE(onlyNew.out.find("keep.flac...OK (unchanged since "), std::string::npos) << onlyNew.out;

    // Bit rot behind the file system's back is found, though size and time are kept.
    std::vector<uint8_t> rotten = s_music->bytes;
    rotten[s_music->FrameAt(0.5).offset + 20] ^= 0x40;
    RewriteBehindItsBack(keep, rotten);
    const ProcessResult due = Check("alpha", {music});
    EXPECT_EQ(due.status, 1);
    EXPECT_NE(due.out.find("keep.flac...ERROR_"), std::string::npos) << due.out;

    const ProcessResult manifest = Cli({"--db", m_record, "--machine", "alpha", "--manifest", music});
    EXPECT_EQ(manifest.status, 0) << manifest.err;
    EXPECT_EQ(Lines(manifest.out).size(), 3u) << manifest.out; // keep's accepted bytes, retag, moved
    EXPECT_NE(manifest.out.find("  " + keep + "\n"), std::string::npos);

    const ProcessResult runs = Cli({"--db", m_record, "--machine", "alpha", "--runs"});
    EXPECT_EQ(runs.status, 0) << runs.err;
    EXPECT_EQ(Lines(runs.out).size(), 7u) << runs.out; // a header, five runs, the oldest proof
    EXPECT_NE(runs.out.find("alpha"), std::string::npos);
}

// Paths with quotes, backslashes, line ends and bytes that are not UTF-8 go in
// and come back whole.
TEST_P(RecordStores, AwkwardPathsRoundTrip)
{
    const std::string name = "it's \"a\" back\\slash\nline \xfe\xff.flac";
    const std::string path = Write("music/" + name, s_music->bytes);
    ASSERT_EQ(Check("alpha", {m_dir / "music"}).status, 0);
    const ProcessResult again = Check("alpha", {"--format=jsonl", m_dir / "music"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("\"record\":\"unchanged\""), std::string::npos) << again.out;

    const ProcessResult manifest = Cli({"--db", m_record, "--machine", "alpha", "--manifest", m_dir / "music"});
    EXPECT_EQ(manifest.status, 0) << manifest.err;
    EXPECT_NE(manifest.out.find(path.substr(0, path.find('\\'))), std::string::npos) << manifest.out;

    const ProcessResult csv = Cli({"--report", "--format=csv", "--db", m_record});
    EXPECT_EQ(csv.status, 0) << csv.err;
    // Bytes that are not UTF-8 as the saved log shows them; their exact form
    // is a column of its own.
    EXPECT_NE(csv.out.find("line \\xFE\\xFF.flac\","), std::string::npos) << csv.out;
    EXPECT_EQ(csv.out.find("\xfe\xff"), std::string::npos) << csv.out;
}

// Four machines check their shares of one tree into one record, then one
// report over it.
TEST_P(RecordStores, FourMachinesWriteOneRecordAndOneReportReadsIt)
{
    for (int i = 0; i < 8; ++i)
        Write("tree/" + std::to_string(i) + ".flac",
              Encode({.seconds = 0.2, .seed = static_cast<unsigned>(i + 1)}).bytes);
    std::vector<std::thread> machines;
    std::vector<int> statuses(4, -1);
    for (int k = 1; k <= 4; ++k)
        machines.emplace_back([&, k] {
            statuses[k - 1]
                = Check("host" + std::to_string(k), {"-q", "--share", std::to_string(k) + "/4", m_dir / "tree"}).status;
        });
    for (std::thread& machine : machines)
        machine.join();
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 0}));

    const ProcessResult report = Cli({"--report", "--format=jsonl", "--db", m_record});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    const std::vector<nlohmann::json> objects = JsonLines(report.out);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back()["copies"], 8) << report.out;
    EXPECT_EQ(objects.back()["machines"], 4);
    EXPECT_EQ(objects.back()["unfinished_shares"], 0);
}

// A record written by 1.6.0 (the history alone, no states) is read as it is by
// a reader that may not write, and brought up to date, its history kept, by
// the first run that writes.
TEST_P(RecordStores, ARecordOfTheLastVersionIsReadAndBroughtUpToDate)
{
    const std::string music = m_dir / "music";
    const std::string kept = Write("music/kept.flac", s_music->bytes);
    const std::string rot = Write("music/rot.flac", s_other->bytes);
    ASSERT_EQ(Check("alpha", {music}).status, 0);
    // Back to the schema of 1.6.0: its history is today's, without the states.
    BackToSchemaFive();
    if (GetParam() == Store::Sqlite) {
        RawDbExec(m_record,
                  "DROP TABLE proofs; DROP TABLE files; CREATE INDEX checks_by_path ON checks (path, id); "
                  "PRAGMA user_version = 4");
    } else {
        ASSERT_EQ(ServerExec(m_database,
                             "DROP TABLE proofs; DROP TABLE files; CREATE INDEX checks_by_path ON "
                             "checks (machine, path, id); UPDATE vellark_record SET value = '4' WHERE "
                             "key = 'schema'"),
                  "");
    }
    std::vector<uint8_t> rotten = s_other->bytes;
    rotten[s_other->FrameAt(0.5).offset + 20] ^= 0x40;
    RewriteBehindItsBack(rot, rotten);

    const ProcessResult report = Cli({"--report", "--db", m_record});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    EXPECT_NE(report.out.find("good alpha '" + kept + "'"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("good alpha '" + rot + "'"), std::string::npos) << report.out;
    const ProcessResult events = Cli({"--db", m_record, "--machine", "alpha", "--runs", "--events"});
    EXPECT_EQ(events.status, 0) << events.err;
    const std::vector<nlohmann::json> objects = JsonLines(events.out);
    ASSERT_EQ(objects.size(), 2u) << events.out;
    EXPECT_EQ(objects[0]["object"]["path"], kept);
    EXPECT_EQ(objects[1]["event_outcome"], "pass");

    // Elsewhere, a size that changed under a kept time, which 1.6.0 took for an
    // edit, and an edit with a new time.
    const auto history = [&](const std::string& name, int64_t size, int64_t mtime, const std::string& change) {
        const std::string values = std::to_string(size) + ", " + std::to_string(mtime);
        if (GetParam() == Store::Sqlite)
            RawDbExec(m_record,
                      "INSERT INTO checks (path, device, inode, size, mtime_ns, md5_verified, verdict, error, "
                      "strict, checked_at, version, change, run_id) VALUES (CAST('/elsewhere/"
                          + name + "' AS BLOB), 1, 1, " + values + ", 0, 'ok', '', 0, 1, '1.6.0', '" + change
                          + "', 1)");
        else
            ServerExec(m_database,
                       "INSERT INTO checks (machine, path, device, inode, size, mtime_ns, md5_verified, "
                       "verdict, error, strict, checked_at, version, change, run_id) VALUES ('alpha', "
                       "convert_to('/elsewhere/"
                           + name + "', 'UTF8'), 1, 1, " + values
                           + ", false, 'ok', ''::bytea, false, 1, "
                             "'1.6.0', '"
                           + change + "', 1)");
    };
    history("kept-time.flac", 100, 5, "new");
    history("kept-time.flac", 4196, 5, "edited");
    history("new-time.flac", 100, 5, "new");
    history("new-time.flac", 200, 6, "edited");

    const ProcessResult again = Check("alpha", {"-j", "1", music});
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_NE(again.err.find("vellark-cli: an earlier version accepted a new size under a kept modification time as "
                             "an edit; its bytes may be damage, compare them with a good copy: "
                             "'/elsewhere/kept-time.flac'\n"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(again.err.find("new-time"), std::string::npos) << again.err;
    // Proven by its bytes on the state made from the history.
    EXPECT_NE(again.out.find("kept.flac...OK (bytes unchanged since "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("rot.flac...ERROR_"), std::string::npos) << again.out;
    EXPECT_TRUE(again.out.ends_with("new 0, edited 0, changed 1, moved 0, missing 0, unchanged 1\n")) << again.out;
    const std::string schema = GetParam() == Store::Sqlite
        ? RawDbText(m_record, "PRAGMA user_version")
        : ServerText(m_database, "SELECT value FROM vellark_record WHERE key = 'schema'");
    EXPECT_EQ(schema, "6");
    EXPECT_EQ(Identity().size(), GetParam() == Store::Sqlite ? 32u : 36u);
    const ProcessResult onlyNew = Check("alpha", {"--only-new", music});
    EXPECT_NE(onlyNew.out.find("kept.flac...OK (unchanged since "), std::string::npos) << onlyNew.out;
    EXPECT_NE(onlyNew.out.find("rot.flac...ERROR_"), std::string::npos) << onlyNew.out;
}

// A host name of the longest length the system allows names its machine
// whole: two such hosts are two machines, never one "unknown".
TEST_P(RecordStores, AHostNameOfTheLongestLengthNamesItsMachine)
{
    if (RunProcess({"/usr/bin/unshare", "-u", "true"}).status != 0)
        GTEST_SKIP() << "no UTS namespace to give a host a name in";
    Write("music/a.flac", s_music->bytes);
    const std::string host(HOST_NAME_MAX, 'h');
    const ProcessResult runs
        = RunProcess({"/usr/bin/unshare", "-u", "/bin/sh", "-c",
                      "hostname \"$0\" && \"$1\" -q --db \"$2\" \"$3\" && \"$1\" --db \"$2\" --runs", host, kCli,
                      m_record, m_dir / "music"});
    EXPECT_EQ(runs.status, 0) << runs.err;
    EXPECT_NE(runs.out.find(" " + host + " "), std::string::npos) << runs.out;
    EXPECT_EQ(runs.out.find("unknown"), std::string::npos) << runs.out;
}

// A record of 1.7.0 comes up to date with an identity of its own, which no
// other record has; and then holds a path as long as the system allows, which
// a server indexes by its path's beginning and digest.
TEST_P(RecordStores, ARecordGetsAnIdentityAndHoldsPathsOfAnyLength)
{
    Write("music/a.flac", s_music->bytes);
    ASSERT_EQ(Check("alpha", {m_dir / "music"}).status, 0);
    const std::string first = Identity();
    BackToSchemaFive();

    // Names that do not compress, as a server would squeeze a repeated letter
    // into its index.
    uint32_t seed = 1;
    const auto name = [&](size_t length) {
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            seed = seed * 1103515245 + 12345;
            text += "abcdefghijklmnopqrstuvwxyz0123456789"[(seed >> 16) % 36];
        }
        return text;
    };
    std::string deep = "music";
    while ((m_dir / deep).size() < 3800)
        deep += "/" + name(200);
    const std::string path = Write(deep + "/" + name(4000 - (m_dir / deep).size() - 6) + ".flac", s_other->bytes);
    ASSERT_EQ(path.size(), 4000u);
    const ProcessResult run = Check("alpha", {"-q", m_dir / "music"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string identity = Identity();
    EXPECT_EQ(identity.size(), GetParam() == Store::Sqlite ? 32u : 36u);
    EXPECT_NE(identity, first);
    const ProcessResult again = Check("alpha", {"--format=jsonl", m_dir / "music"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(path.substr(path.size() - 100)), std::string::npos) << again.out;
    for (const nlohmann::json& line : JsonLines(again.out)) {
        if (line.contains("path")) {
            EXPECT_EQ(line["record"], "unchanged") << line;
        }
    }
}

// One record read twice is one source: an older copy of a file, or a server
// named two ways. Read as two, every copy would count twice.
TEST_P(RecordStores, AReportRefusesOneRecordGivenTwoWays)
{
    Write("music/a.flac", s_music->bytes);
    ASSERT_EQ(Check("alpha", {"-q", m_dir / "music"}).status, 0);
    std::string other = m_record + "?application_name=again";
    if (GetParam() == Store::Sqlite) {
        other = m_dir / "copy.db";
        std::filesystem::copy_file(m_record, other);
    }
    const ProcessResult report = Cli({"--report", "--db", m_record, "--db", other});
    EXPECT_EQ(report.status, 2) << report.out;
    EXPECT_EQ(report.out, "");
    EXPECT_EQ(report.err,
              "vellark-cli: database '" + other + "' is the same record as '" + m_record
                  + "' (one identity): a copy of it, or one record named two ways; give it once\n");
}

INSTANTIATE_TEST_SUITE_P(, RecordStores, testing::Values(Store::Sqlite, Store::Postgres), StoreName);

// What only a server brings: machines kept apart, credentials, a server that
// goes away, roles, and two runs of one machine.
class SharedRecord : public RecordStores { };

TEST_P(SharedRecord, EachMachineJudgesOnlyItsOwnFiles)
{
    const std::string a = Write("srv/music/a.flac", s_music->bytes);
    const std::string b = Write("srv/music/b.flac", s_other->bytes);
    ASSERT_EQ(Check("alpha", {m_dir / "srv/music"}).status, 0);
    // beta sees the same paths later, without b: nothing of alpha's is missing or moved for beta.
    std::filesystem::remove(b);
    const ProcessResult beta = Check("beta", {m_dir / "srv/music"});
    EXPECT_EQ(beta.status, 0) << beta.out << beta.err;
    EXPECT_TRUE(beta.out.ends_with("new 1, edited 0, changed 0, moved 0, missing 0, unchanged 0\n")) << beta.out;
    const ProcessResult alpha = Check("alpha", {m_dir / "srv/music"});
    EXPECT_EQ(alpha.status, 1);
    EXPECT_EQ(alpha.err, "vellark-cli: missing since the last check: '" + b + "'\n");
    (void)a;
}

// --manifest and --runs read one machine's rows and say whose: a mistyped or
// defaulted name with no rows is told, beside the machines the record holds,
// rather than read as an empty record.
TEST_P(SharedRecord, ManifestAndRunsReadOneNamedMachine)
{
    Write("srv/music/a.flac", s_music->bytes);
    ASSERT_EQ(Check("alpha", {m_dir / "srv/music"}).status, 0);
    Write("srv/music/b.flac", s_other->bytes);
    ASSERT_EQ(Check("beta", {m_dir / "srv/music"}).status, 0);

    const ProcessResult manifest = Cli({"--db", m_record, "--machine", "alpha", "--manifest", m_dir / "srv/music"});
    EXPECT_EQ(manifest.status, 0) << manifest.err;
    EXPECT_EQ(Lines(manifest.out).size(), 1u) << manifest.out; // alpha never saw b
    EXPECT_EQ(manifest.err, "vellark-cli: machine 'alpha' of the shared record\n");
    const ProcessResult runs = Cli({"--db", m_record, "--machine", "beta", "--runs"});
    EXPECT_EQ(runs.status, 0) << runs.err;
    EXPECT_EQ(Lines(runs.out).size(), 3u) << runs.out; // a header, beta's one run, the oldest proof
    EXPECT_EQ(runs.err, "vellark-cli: machine 'beta' of the shared record\n");

    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    for (const std::string& machine : {std::string("gamma"), std::string()}) {
        for (const std::vector<std::string>& what :
             {std::vector<std::string>{"--manifest", m_dir / "srv/music"}, std::vector<std::string>{"--runs"}}) {
            std::vector<std::string> args = {"--db", m_record};
            if (!machine.empty())
                args.insert(args.end(), {"--machine", machine});
            args.insert(args.end(), what.begin(), what.end());
            const ProcessResult none = Cli(args);
            SCOPED_TRACE(machine + " " + what.front());
            EXPECT_EQ(none.status, 1);
            EXPECT_EQ(none.out, "");
            EXPECT_EQ(none.err,
                      "vellark-cli: database '" + m_record + "' holds no rows of machine '"
                          + (machine.empty() ? std::string(host) : machine) + "'; its machines: 'alpha', 'beta'\n");
        }
    }
}

// A rolling check asks after the machine's own proofs: a file alpha proved a
// moment ago is still due for beta, which never read it.
TEST_P(SharedRecord, AProofOfOneMachineIsNoneOfAnothers)
{
    Write("srv/music/a.flac", s_music->bytes);
    ASSERT_EQ(Check("alpha", {m_dir / "srv/music"}).status, 0);
    const ProcessResult beta = Check("beta", {"--due", "30", m_dir / "srv/music"});
    EXPECT_EQ(beta.status, 0) << beta.err;
    EXPECT_NE(beta.out.find("a.flac...OK (new)"), std::string::npos) << beta.out;
    EXPECT_TRUE(beta.out.ends_with("new 1, edited 0, changed 0, moved 0, missing 0, unchanged 0\n")) << beta.out;
}

TEST_P(SharedRecord, APasswordIsNeverShownNorKept)
{
    const char* secret = "s3cr3t-Pa55";
    const std::string role = "keeper_" + m_database;
    ASSERT_EQ(ServerExec(m_database, "CREATE ROLE " + role + " LOGIN PASSWORD '" + secret + "'"), "");
    ASSERT_EQ(ServerExec("postgres", "GRANT ALL ON DATABASE " + m_database + " TO " + role), "");
    ASSERT_EQ(ServerExec(m_database, "GRANT ALL ON SCHEMA public TO " + role), "");
    const std::string host = std::getenv("PGHOST") ? std::getenv("PGHOST") : "localhost";
    const std::string port = std::getenv("PGPORT") ? std::getenv("PGPORT") : "5432";
    const auto uri = [&](const std::string& password) {
        return "postgresql://" + role + ":" + password + "@" + host + ":" + port + "/" + m_database;
    };
    const std::string withSecret = uri(secret);
    Write("music/a.flac", s_music->bytes);
    const ProcessResult run = Cli({"--db", withSecret, "--format=jsonl", m_dir / "music"});
    EXPECT_EQ(run.status, 0) << run.err;
    const ProcessResult runs = Cli({"--db", withSecret, "--runs"});
    const ProcessResult report = Cli({"--report", "--format=jsonl", "--db", withSecret, "--db", withSecret});
    EXPECT_EQ(report.status, 2); // given twice: the error names the record
    const ProcessResult refused = Cli({"--db", uri(std::string(secret) + "x"), m_dir / "music"}); // a wrong one
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("password authentication failed"), std::string::npos) << refused.err;
    // A second record with the same machine: the report names both records
    // of it, each without its password.
    const std::string second = m_database + "_second";
    ASSERT_EQ(ServerExec("postgres", "CREATE DATABASE " + second + " OWNER " + role), "");
    const std::string secondUri = "postgresql://" + role + ":" + secret + "@" + host + ":" + port + "/" + second;
    EXPECT_EQ(Cli({"--db", secondUri, m_dir / "music"}).status, 0);
    const ProcessResult both = Cli({"--report", "--format=jsonl", "--db", withSecret, "--db", secondUri});
    ServerExec("postgres", "DROP DATABASE IF EXISTS " + second + " WITH (FORCE)");
    EXPECT_NE(both.out.find(", postgresql://" + role + "@"), std::string::npos) << both.out << both.err;
    // A TLS key's passphrase is kept out of the run's options as a password is.
    const ProcessResult tls = Cli({"--db", withSecret + "?sslpassword=" + secret, m_dir / "music"});
    EXPECT_EQ(tls.status, 0) << tls.err;
    for (const ProcessResult* result : {&run, &runs, &report, &refused, &both, &tls}) {
        EXPECT_EQ(result->out.find(secret), std::string::npos) << result->out;
        EXPECT_EQ(result->err.find(secret), std::string::npos) << result->err;
    }
    EXPECT_NE(runs.out.find("postgresql://" + role + "@"), std::string::npos) << runs.out;
    EXPECT_EQ(ServerExec(m_database,
                         "DO $$ BEGIN IF EXISTS (SELECT 1 FROM runs WHERE position('" + std::string(secret)
                             + "'::bytea in options) > 0) THEN RAISE EXCEPTION 'kept'; END IF; END $$"),
              "");
}

TEST_P(SharedRecord, AServerThatRefusesOrGoesAwayEndsTheRunAsAFailedWriteDoes)
{
    Write("music/a.flac", s_music->bytes);
    const ProcessResult down = Cli({"--db", "postgresql://localhost:1/nothing", m_dir / "music"});
    EXPECT_EQ(down.status, 2);
    EXPECT_EQ(down.out, "");
    EXPECT_NE(down.err.find("cannot be opened: connection to server at"), std::string::npos) << down.err;

    // A run that recorded, then one whose connection the server drops while
    // it waits for its list's writer, the record open and its run begun.
    ASSERT_EQ(Check("alpha", {m_dir / "music/a.flac"}).status, 0);
    Write("music/b.flac", s_other->bytes);
    const std::string fifo = m_dir / "list";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    bool cut = false;
    HangGuard guard;
    // Named with its password, which the message about it leaves out.
    const std::string password = std::getenv("PGPASSWORD") ? std::getenv("PGPASSWORD") : "";
    const std::string host = std::getenv("PGHOST") ? std::getenv("PGHOST") : "localhost";
    const std::string port = std::getenv("PGPORT") ? std::getenv("PGPORT") : "5432";
    const std::string user = std::getenv("PGUSER") ? std::getenv("PGUSER") : "postgres";
    const std::string shown = "postgresql://" + user + "@" + host + ":" + port + "/" + m_database;
    const std::string named = "postgresql://" + user + ":" + password + "@" + host + ":" + port + "/" + m_database;
    const ProcessResult lost
        = Cli({"--machine", "alpha", "--db", named, "--files-from", fifo}, {.probe = [&](pid_t pid) {
                  guard.Watch(pid);
                  if (cut || !BlockedIn(pid, SYS_openat))
                      return true;
                  cut = true;
                  EXPECT_EQ(ServerExec("postgres",
                                       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '"
                                           + m_database + "' AND pid <> pg_backend_pid()"),
                            "");
                  const int list = open(fifo.c_str(), O_WRONLY);
                  const std::string paths = (m_dir / "music/a.flac") + "\n" + (m_dir / "music/b.flac") + "\n";
                  EXPECT_EQ(write(list, paths.data(), paths.size()), static_cast<ssize_t>(paths.size()));
                  close(list);
                  return true;
              }});
    EXPECT_TRUE(cut);
    EXPECT_EQ(lost.status, 2) << lost.out << lost.err;
    // As when the writes to an SQLite record fail: the record named, and why.
    EXPECT_TRUE(lost.err.starts_with("vellark-cli: database '" + shown + "' cannot be ")) << lost.err;
    if (!password.empty()) {
        EXPECT_EQ(lost.err.find(password), std::string::npos) << lost.err;
    }
    EXPECT_NE(lost.err.find("terminating connection"), std::string::npos) << lost.err;
    // What was committed stays, and a rerun goes on.
    const ProcessResult rerun = Check("alpha", {m_dir / "music"});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_NE(rerun.out.find("a.flac...OK (bytes unchanged since "), std::string::npos) << rerun.out;
    EXPECT_NE(rerun.out.find("b.flac...OK (new)"), std::string::npos) << rerun.out;
}

TEST_P(SharedRecord, AReadOnlyRoleReportsButChecksNothing)
{
    Write("music/a.flac", s_music->bytes);
    ASSERT_EQ(Check("alpha", {m_dir / "music"}).status, 0);
    const std::string role = "reader_" + m_database;
    ASSERT_EQ(ServerExec(m_database,
                         "CREATE ROLE " + role
                             + " LOGIN PASSWORD 'r'; GRANT SELECT ON ALL TABLES IN SCHEMA "
                               "public TO "
                             + role),
              "");
    const std::string host = std::getenv("PGHOST") ? std::getenv("PGHOST") : "localhost";
    const std::string port = std::getenv("PGPORT") ? std::getenv("PGPORT") : "5432";
    const std::string asReader = "postgresql://" + role + ":r@" + host + ":" + port + "/" + m_database;
    EXPECT_EQ(Cli({"--report", "--db", asReader}).status, 0);
    EXPECT_EQ(Cli({"--db", asReader, "--machine", "alpha", "--manifest", m_dir / "music"}).status, 0);
    const ProcessResult check = Cli({"--db", asReader, "--machine", "alpha", m_dir / "music"});
    EXPECT_EQ(check.status, 2);
    EXPECT_EQ(check.out, "") << "refused before any file";
    EXPECT_NE(check.err.find("cannot be written: permission denied"), std::string::npos) << check.err;
}

TEST_P(SharedRecord, TwoRunsOfOneMachineAtOnceAreRefused)
{
    Write("music/a.flac", s_music->bytes);
    const std::string fifo = m_dir / "list";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The first run holds the record while it waits for its list's writer.
    bool tried = false;
    ProcessResult second;
    HangGuard guard;
    const ProcessResult first = Check("alpha", {"--files-from", fifo}, {.probe = [&](pid_t pid) {
                                          guard.Watch(pid);
                                          if (tried || !BlockedIn(pid, SYS_openat))
                                              return true;
                                          tried = true;
                                          ProcessSetup setup;
                                          setup.environment = EnvironmentWith("VELLARK_TEST_DB_WAIT_MS", "300");
                                          second = Check("alpha", {m_dir / "music"}, setup);
                                          // Another machine writes beside it.
                                          const ProcessResult other = Check("beta", {m_dir / "music"}, setup);
                                          EXPECT_EQ(other.status, 0) << other.err;
                                          close(open(fifo.c_str(), O_WRONLY));
                                          return true;
                                      }});
    EXPECT_TRUE(tried);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("is in use by another run of machine 'alpha'"), std::string::npos) << second.err;
}

// A machine's name is one host's: a run under the name another host ran
// last is refused, named or defaulted, until this host takes it over on
// purpose, which its run's row keeps.
TEST_P(SharedRecord, AMachineNameIsOneHostsUntilTakenOver)
{
    Write("music/a.flac", s_music->bytes);
    ASSERT_EQ(Check("alpha", {"-q", m_dir / "music"}).status, 0);
    ASSERT_EQ(ServerExec(m_database, "UPDATE runs SET host = 'oldhost', host_id = 'another host''s id'"), "");

    const ProcessResult refused = Check("alpha", {"-q", m_dir / "music"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("holds machine 'alpha', last run by host 'oldhost', not this one"), std::string::npos)
        << refused.err;
    EXPECT_EQ(ServerText(m_database, "SELECT count(*) FROM runs"), "1");
    // Nor are its files this host's to let go.
    const std::string gone = m_dir / "gone";
    const ProcessResult letGo = Check("alpha", {"--let-go", gone});
    EXPECT_EQ(letGo.status, 2);
    EXPECT_NE(letGo.err.find("holds machine 'alpha', last run by host 'oldhost', not this one"), std::string::npos)
        << letGo.err;
    EXPECT_EQ(ServerText(m_database, "SELECT count(*) FROM runs"), "1");

    const ProcessResult taken = Check("alpha", {"-q", "--take-over", m_dir / "music"});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(ServerText(m_database, "SELECT took_over_from FROM runs ORDER BY id DESC LIMIT 1"), "oldhost");
    // This host's now: the next run needs no option.
    EXPECT_EQ(Check("alpha", {"-q", m_dir / "music"}).status, 0);
}

// A server that takes connections and never answers a byte: the kernel
// accepts them into the backlog, and nobody reads.
class SilentServer {
public:
    SilentServer()
    {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(m_socket, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(m_socket, 16), 0);
        EXPECT_EQ(getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { close(m_socket); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::string Uri(const std::string& rest = "") const
    {
        return "postgresql://vellark:s3cr3t-pw@127.0.0.1:" + std::to_string(m_port) + "/record" + rest;
    }

private:
    int m_socket = -1;
    int m_port = 0;
};

// True while the main thread waits in poll(), as every wait for the server does.
bool WaitingInPoll(pid_t pid)
{
#ifdef SYS_poll
    if (BlockedIn(pid, SYS_poll))
        return true;
#endif
    return BlockedIn(pid, SYS_ppoll);
}

// The backend serving the run on `database`, frozen with SIGSTOP: a server
// that stalls mid-run. It goes on again when this goes, so the database can
// be dropped.
class FrozenBackend {
public:
    void Freeze(const std::string& database)
    {
        const std::string pid = ServerText(database,
                                           "SELECT pid FROM pg_stat_activity WHERE datname = '" + database
                                               + "' AND pid <> pg_backend_pid() ORDER BY backend_start");
        ASSERT_FALSE(pid.empty());
        m_pid = std::stoi(pid);
        ASSERT_EQ(kill(m_pid, SIGSTOP), 0);
    }
    ~FrozenBackend()
    {
        if (m_pid > 0)
            kill(m_pid, SIGCONT);
    }

private:
    pid_t m_pid = 0;
};

// A server that never answers, or stalls mid-run, or a lock held by
// another session: a stop ends the run's wait, while it opens the record and
// while it checks, with 128+N, and a server silent for the deadline ends it
// with exit 2 in words of our own. The deadline of these rows is the default
// of 30 s unless the row sets it: a stop that did not reach the wait would
// end with that deadline's exit 2, not 128+N.
TEST_P(SharedRecord, AStopEndsEveryWaitForTheServer)
{
    Write("music/a.flac", s_music->bytes);
    Write("music/b.flac", s_other->bytes);
    const SilentServer silent;
    const std::string machineLock = "SELECT pg_advisory_lock(" + std::to_string(0x564C524B) + ", hashtext('alpha'))";
    const std::string makingLock = "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(0x564C524B) + ", 0)";
    enum class Wait { Connect, Query, Lock };
    struct Case {
        const char* name;
        Wait wait;
        std::string db;
        std::string lock; // held by another session meanwhile
        int signal;       // 0: none, the silence ends the wait
        const char* serverWaitMs;
        std::string err; // the end of standard error
    };
    const std::string stoppedOpening = " while opening the database\n";
    const Case cases[] = {
        {"connecting", Wait::Connect, silent.Uri(), "", SIGINT, nullptr, "stopped by SIGINT" + stoppedOpening},
        {"connecting, silent", Wait::Connect, silent.Uri(), "", 0, "300",
         "cannot be opened: the server did not answer for 0.3 s (it stalls, or the network between it and this host "
         "is down)\n"},
        {"connecting, connect_timeout", Wait::Connect, silent.Uri("?connect_timeout=2"), "", 0, "600000",
         "cannot be opened: the server did not answer for 2 s (it stalls, or the network between it and this host "
         "is down)\n"},
        {"the lock of making a record", Wait::Lock, m_record, makingLock, SIGTERM, nullptr,
         "stopped by SIGTERM" + stoppedOpening},
        {"the machine's claim", Wait::Lock, m_record, machineLock, SIGHUP, nullptr,
         "stopped by SIGHUP" + stoppedOpening},
        {"a query mid-run", Wait::Query, m_record, "", SIGTERM, nullptr, ""},
        // Long enough that a server under load is not taken for a silent one
        // before it stalls.
        {"a query mid-run, silent", Wait::Query, m_record, "", 0, "2000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PGconn* holder = nullptr;
        if (!c.lock.empty()) {
            holder = PQconnectdb(("dbname=" + m_database).c_str());
            PGresult* held = PQexec(holder, c.lock.c_str());
            ASSERT_EQ(PQresultStatus(held), PGRES_TUPLES_OK) << PQerrorMessage(holder);
            PQclear(held);
        }
        std::vector<std::string> args = {"--machine", "alpha", "--db", c.db};
        const std::string fifo = m_dir / "list";
        if (c.wait == Wait::Query) {
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            args.insert(args.end(), {"--files-from", fifo});
        } else {
            args.push_back(m_dir / "music");
        }
        ProcessSetup setup;
        if (c.serverWaitMs)
            setup.environment = EnvironmentWith("VELLARK_TEST_SERVER_WAIT_MS", c.serverWaitMs);
        FrozenBackend frozen;
        bool listed = false;
        bool sent = false;
        std::chrono::steady_clock::time_point sentAt;
        HangGuard guard;
        setup.probe = [&](pid_t pid) {
            guard.Watch(pid);
            if (c.wait == Wait::Query && !listed) {
                // The record is open and the run begun: the server stalls,
                // and then the list comes.
                if (!BlockedIn(pid, SYS_openat))
                    return true;
                listed = true;
                frozen.Freeze(m_database);
                const int list = open(fifo.c_str(), O_WRONLY);
                const std::string paths = (m_dir / "music/a.flac") + "\n" + (m_dir / "music/b.flac") + "\n";
                EXPECT_EQ(write(list, paths.data(), paths.size()), static_cast<ssize_t>(paths.size()));
                close(list);
                return true;
            }
            if (sent || c.signal == 0 || !WaitingInPoll(pid))
                return true;
            if (c.wait == Wait::Lock
                && ServerText(m_database,
                              "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + m_database
                                  + "' AND pid <> pg_backend_pid() AND "
                                    "(wait_event_type = 'Lock' OR query LIKE '%pg_try_advisory%')")
                    == "0")
                return true;
            sentAt = std::chrono::steady_clock::now();
            sent = kill(pid, c.signal) == 0;
            return true;
        };
        const ProcessResult r = Cli(args, setup);
        if (sent)
            std::printf("[ measured ] %s: the stop ended the run in %.3f s\n", c.name,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - sentAt).count());
        PQfinish(holder);
        std::filesystem::remove(fifo);
        EXPECT_FALSE(guard.Fired());
        EXPECT_EQ(r.err.find("s3cr3t-pw"), std::string::npos) << r.err;
        if (c.signal != 0) {
            EXPECT_TRUE(sent);
            EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        } else {
            EXPECT_EQ(r.status, 2) << r.err;
        }
        EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
        if (c.wait == Wait::Query) {
            // The record is given up, and without a stop each file still
            // keeps its line.
            if (c.signal == 0) {
                EXPECT_NE(r.out.find("a.flac...OK"), std::string::npos) << r.out;
            }
            const char* said = c.signal != 0 ? "was left: stopped while the server did not answer"
                                             : "the server did not answer for 2 s";
            EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
        } else if (c.signal != 0) {
            EXPECT_EQ(r.out, "0 files, 0 errors\n");
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, SharedRecord, testing::Values(Store::Postgres), StoreName);

// A name server that takes every question and answers none holds a lookup
// of the server's name as long as resolv.conf lets it try: here 150 s, past
// the guard. A stop still ends the run at once. The test's own user, network
// and mount namespaces give the run that name server, and need no server of
// the record.
class ServerName : public CliFixture { };

TEST_F(ServerName, AStopEndsTheLookUpOfItsAddress)
{
    if (RunProcess({"/usr/bin/unshare", "-r", "-n", "-m", "/bin/sh", "-c", "ip link set lo up"}).status != 0)
        GTEST_SKIP() << "no user, network or mount namespaces (or no ip) to give the run a name server in";
    std::filesystem::create_directories(m_dir / "music");
    const std::string resolver = m_dir / "resolv.conf";
    std::ofstream(resolver) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    // The socket bound to the name server's port is handed to the run, which
    // never reads it: every question waits in it unanswered.
    const std::string script = "ip link set lo up && mount --bind \"$1\" /etc/resolv.conf || exit 99\nshift\n"
                               "exec python3 -c 'import os, socket, sys\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "s.bind((\"127.0.0.1\", 53))\n"
                               "os.set_inheritable(s.fileno(), True)\n"
                               "os.execv(sys.argv[1], sys.argv[1:])' \"$@\"\n";
    const std::string cli = std::filesystem::canonical(kCli);
    bool sent = false;
    HangGuard guard;
    ProcessSetup setup;
    setup.probe = [&](pid_t pid) {
        guard.Watch(pid);
        std::error_code error;
        // Signalled only once it is the run, waiting.
        if (!sent && std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == cli
            && WaitingInPoll(pid))
            sent = kill(pid, SIGTERM) == 0;
        return true;
    };
    const ProcessResult r = RunProcess({"/usr/bin/unshare", "-r", "-n", "-m", "/bin/sh", "-c", script, "sh", resolver,
                                        cli, "--db", "postgresql://vellark@db.vellark.test/record", m_dir / "music"},
                                       setup);
    EXPECT_FALSE(guard.Fired());
    EXPECT_TRUE(sent);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(r.err, "vellark-cli: stopped by SIGTERM while opening the database\n");
    EXPECT_EQ(r.out, "0 files, 0 errors\n");
}

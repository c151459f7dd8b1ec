// vellark-cli --share and --report: a tree split between machines, and one
// report over the records of every machine and copy.

#include "CliRun.h"
#include "RecordTampering.h"
#include "cli/JsonLines.h"
#include "fixtures/FlacFixtures.h"
#include "testsupport/ProcessRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <tuple>

using namespace fixtures;

namespace {

std::vector<nlohmann::json> OfType(const std::vector<nlohmann::json>& objects, const char* type)
{
    std::vector<nlohmann::json> kept;
    for (const nlohmann::json& object : objects)
        if (object["type"] == type)
            kept.push_back(object);
    return kept;
}

class CliReportTest : public CliFixture {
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

    // The paths a --format=jsonl run checked.
    static std::set<std::string> Checked(const ProcessResult& run)
    {
        std::set<std::string> paths;
        for (const nlohmann::json& object : JsonLines(run.out))
            if (object["type"] == "file")
                paths.insert(object["path"].get<std::string>());
        return paths;
    }

    static FlacImage* s_music;
    static FlacImage* s_other;
};

FlacImage* CliReportTest::s_music = nullptr;
FlacImage* CliReportTest::s_other = nullptr;

} // namespace

TEST_F(CliReportTest, SharesCoverEveryFileOnceAndCallNoOtherShareMissing)
{
    // Bytes of their own: a file of one share is never taken for a move of another's.
    std::set<std::string> all;
    for (int i = 0; i < 9; ++i)
        all.insert(Write("tree/" + std::to_string(i % 3) + "/" + std::to_string(i) + ".flac",
                         Encode({.seconds = 0.2 * (1 + i % 4), .seed = static_cast<uint32_t>(i + 1)}).bytes));
    const std::string tree = m_dir / "tree";
    const std::string db = m_dir / "one.db";
    std::set<std::string> seen;
    for (int round = 0; round < 2; ++round) {
        for (const char* share : {"1/3", "2/3", "3/3"}) {
            SCOPED_TRACE(std::string("share ") + share + ", round " + std::to_string(round));
            // One record for every share: a share must not take the others' files for missing.
            const ProcessResult run = Cli({"--db", db, "--share", share, "--format=jsonl", tree});
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_EQ(run.err, "");
            // A share may hold none of nine files: the split hashes the paths,
            // and this tree's lie below a temporary folder of a new name each time.
            const std::set<std::string> checked = Checked(run);
            for (const std::string& path : checked)
                EXPECT_EQ(seen.insert(path + std::to_string(round)).second, true) << path << " in two shares";
        }
    }
    EXPECT_EQ(seen.size(), 2 * all.size());
    // Without a record too, the same split.
    std::set<std::string> plain;
    for (const char* share : {"1/3", "2/3", "3/3"}) {
        const std::set<std::string> checked = Checked(Cli({"--share", share, "--format=jsonl", tree}));
        plain.insert(checked.begin(), checked.end());
    }
    EXPECT_EQ(plain, all);

    for (const char* bad : {"0/3", "4/3", "1/0", "x", "1/3/", ""}) {
        const ProcessResult refused = Cli({"--share", bad, tree});
        EXPECT_EQ(refused.status, 2) << bad;
        EXPECT_EQ(refused.out, "");
    }
    EXPECT_EQ(Cli({"--machine", "a b", "--db", db, tree}).status, 2);
    EXPECT_EQ(Cli({"--machine", "alpha", tree}).status, 2); // a run record's name needs a record
}

// Two machines each hold a copy of one archive; damage on one, then loss on
// the other: the report says where to restore from, until no good copy is left.
TEST_F(CliReportTest, TheReportFindsAGoodCopyUntilNoneIsLeft)
{
    const std::string alphaSong = Write("alpha/music/song.flac", s_music->bytes);
    const std::string alphaOther = Write("alpha/music/other.flac", s_other->bytes);
    const std::string betaSong = Write("beta/copy/song.flac", s_music->bytes);
    Write("beta/copy/other.flac", s_other->bytes);
    const std::string alphaDb = m_dir / "alpha.db";
    const std::string betaDb = m_dir / "beta.db";
    const auto check = [&](const char* machine, const std::string& db, const std::string& folder) {
        return Cli({"--machine", machine, "--db", db, m_dir / folder});
    };
    ASSERT_EQ(check("alpha", alphaDb, "alpha").status, 0);
    ASSERT_EQ(check("beta", betaDb, "beta").status, 0);
    const ProcessResult allGood = Cli({"--report", "--db", alphaDb, "--db", betaDb});
    EXPECT_EQ(allGood.status, 0) << allGood.out << allGood.err;
    EXPECT_TRUE(allGood.out.ends_with("contents 2, copies 4, good 4, failed 0, changed 0, missing 0, without a good "
                                      "copy 0, unfinished shares 0, silent machines 0, unproven 0\n"))
        << allGood.out;

    // Machines by name, in whatever order their records come, as a shared record lists them.
    const std::vector<std::string> reversed = Lines(Cli({"--report", "--db", betaDb, "--db", alphaDb}).out);
    ASSERT_GE(reversed.size(), 2u);
    EXPECT_TRUE(reversed[0].starts_with("machine alpha ")) << reversed[0];
    EXPECT_TRUE(reversed[1].starts_with("machine beta ")) << reversed[1];

    RewriteBehindItsBack(alphaSong, FlipFrameCrc(*s_music, s_music->FrameAt(1.0)));
    ASSERT_EQ(check("alpha", alphaDb, "alpha").status, 1);
    const ProcessResult damaged = Cli({"--report", "--db", alphaDb, "--db", betaDb});
    EXPECT_EQ(damaged.status, 1) << damaged.out << damaged.err;
    EXPECT_NE(damaged.out.find("  changed alpha '" + alphaSong
                               + "' (ERROR_FRAME_CRC_MISMATCH @ 0m 0s); good copy: beta '" + betaSong + "'\n"),
              std::string::npos)
        << damaged.out;
    EXPECT_NE(damaged.out.find("machine alpha (host "), std::string::npos);
    EXPECT_NE(damaged.out.find("; files 2, failed 1, missing 0\n"), std::string::npos) << damaged.out;

    std::filesystem::remove(betaSong);
    ASSERT_EQ(check("beta", betaDb, "beta").status, 1);
    const ProcessResult lost = Cli({"--report", "--format=jsonl", "--db", alphaDb, "--db", betaDb});
    EXPECT_EQ(lost.status, 3) << lost.out << lost.err;
    const std::vector<nlohmann::json> objects = JsonLines(lost.out);
    std::map<std::string, nlohmann::json> copies;
    for (const nlohmann::json& copy : OfType(objects, "copy"))
        copies[copy["machine"].get<std::string>() + copy["path"].get<std::string>()] = copy;
    ASSERT_EQ(copies.size(), 4u) << lost.out;
    EXPECT_EQ(copies["alpha" + alphaSong]["state"], "changed");
    EXPECT_TRUE(copies["alpha" + alphaSong]["good_copy"].is_null());
    EXPECT_EQ(copies["beta" + betaSong]["state"], "missing");
    EXPECT_TRUE(copies["beta" + betaSong]["good_copy"].is_null());
    EXPECT_EQ(copies["alpha" + alphaSong]["content"], copies["beta" + betaSong]["content"]);
    EXPECT_EQ(copies["alpha" + alphaOther]["state"], "good");
    EXPECT_FALSE(copies["alpha" + alphaOther].contains("good_copy"));
    const nlohmann::json summary = objects.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["without_good_copy"], 2);
    EXPECT_EQ(summary["exit_status"], 3);
    EXPECT_EQ(OfType(objects, "machine").size(), 2u);
}

// A machine's copies are the files it still checks: one whose folder its
// latest run no longer names, or dealt to another share, may rot there
// unseen, and is neither counted good nor offered to restore from.
TEST_F(CliReportTest, AMachinesCopiesAreTheFilesItStillChecks)
{
    Write("alpha/kept/song.flac", s_music->bytes);
    const std::string dropped = Write("alpha/dropped/other.flac", s_other->bytes);
    const std::string betaOther = Write("beta/other.flac", s_other->bytes);
    const std::string alphaDb = m_dir / "alpha.db";
    const std::string betaDb = m_dir / "beta.db";
    ASSERT_EQ(Cli({"--machine", "alpha", "--db", alphaDb, m_dir / "alpha/kept", m_dir / "alpha/dropped"}).status, 0);
    ASSERT_EQ(Cli({"--machine", "beta", "--db", betaDb, m_dir / "beta"}).status, 0);
    const ProcessResult both = Cli({"--report", "--db", alphaDb, "--db", betaDb});
    EXPECT_NE(both.out.find("  good alpha '" + dropped + "'\n"), std::string::npos) << both.out;

    ASSERT_EQ(Cli({"--machine", "alpha", "--db", alphaDb, m_dir / "alpha/kept"}).status, 0);
    RewriteBehindItsBack(betaOther, FlipFrameCrc(*s_other, s_other->FrameAt(0.5)));
    ASSERT_EQ(Cli({"--machine", "beta", "--db", betaDb, m_dir / "beta"}).status, 1);
    const ProcessResult report = Cli({"--report", "--db", alphaDb, "--db", betaDb});
    EXPECT_EQ(report.status, 3) << report.out << report.err;
    EXPECT_EQ(report.out.find(dropped), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("machine alpha (host "), std::string::npos);
    EXPECT_NE(report.out.find("; files 1, failed 0, missing 0\n"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("' (ERROR_FRAME_CRC_MISMATCH @ 0m 0s); no good copy\n"), std::string::npos) << report.out;

    // Going from one share to another: the first share's files are no longer its.
    for (int i = 0; i < 8; ++i)
        Write("tree/" + std::to_string(i) + ".flac",
              Encode({.seconds = 0.2, .seed = static_cast<uint32_t>(i + 11)}).bytes);
    const std::string treeDb = m_dir / "tree.db";
    const std::string tree = m_dir / "tree";
    ASSERT_EQ(Cli({"--machine", "gamma", "--share", "1/2", "--db", treeDb, tree}).status, 0);
    const ProcessResult second = Cli({"--machine", "gamma", "--share", "2/2", "--format=jsonl", "--db", treeDb, tree});
    ASSERT_EQ(second.status, 0) << second.err;
    const std::set<std::string> checked = Checked(second);
    const ProcessResult shares = Cli({"--report", "--format=jsonl", "--db", treeDb});
    std::set<std::string> copies;
    for (const nlohmann::json& copy : OfType(JsonLines(shares.out), "copy"))
        copies.insert(copy["path"].get<std::string>());
    EXPECT_EQ(copies, checked) << shares.out;
}

TEST_F(CliReportTest, EveryFormatCarriesAwkwardNamesWhole)
{
    const std::string awkward = "a \"quoted\", name\nwith a line \xff end \u202e.flac";
    const std::string path = Write("archive/" + awkward, s_music->bytes);
    const std::string db = m_dir / "record.db";
    ASSERT_EQ(Cli({"--machine", "alpha", "--db", db, m_dir / "archive"}).status, 0);

    const ProcessResult json = Cli({"--report", "--format=jsonl", "--db", db});
    ASSERT_EQ(json.status, 0) << json.err;
    const std::vector<nlohmann::json> copies = OfType(JsonLines(json.out), "copy");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0]["path_bytes"], Base64(path)); // not UTF-8: its bytes beside the readable name

    // Read back by Python's csv module, strict about quoting and UTF-8: every
    // row as wide as the header.
    const std::string other = Write("other/second.flac", s_other->bytes);
    const std::string betaDb = m_dir / "beta.db";
    ASSERT_EQ(Cli({"--machine", "beta", "--db", betaDb, m_dir / "other"}).status, 0);
    std::filesystem::create_directories(m_dir / "empty");
    const std::string gammaDb = m_dir / "gamma.db";
    ASSERT_EQ(Cli({"--machine", "gamma", "--share", "1/2", "--db", gammaDb, m_dir / "empty"}).status, 0);
    const ProcessResult csv = Cli({"--report", "--format=csv", "--db", db, "--db", betaDb, "--db", gammaDb});
    ASSERT_EQ(csv.status, 1) << csv.err; // share 2/2 never ran
    const ProcessResult read = RunProcess({"/usr/bin/python3", "-c", R"py(
import csv, io, json, sys
rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, encoding="utf-8", newline=""), strict=True))
widths = sorted({len(row) for row in rows})
print(json.dumps({"widths": widths, "rows": [dict(zip(rows[0], row)) for row in rows[1:]]}))
)py"},
                                          {.input = csv.out});
    ASSERT_EQ(read.status, 0) << read.err << csv.out;
    const nlohmann::json table = nlohmann::json::parse(read.out);
    EXPECT_EQ(table["widths"], nlohmann::json::array({26})) << csv.out;
    std::map<std::string, std::vector<nlohmann::json>> byType;
    for (const nlohmann::json& row : table["rows"])
        byType[row["type"]].push_back(row);
    EXPECT_EQ(byType["machine"].size(), 3u);
    ASSERT_EQ(byType["copy"].size(), 2u) << csv.out;
    std::map<std::string, nlohmann::json> rows;
    for (const nlohmann::json& copy : byType["copy"])
        rows[copy["machine"]] = copy;
    EXPECT_EQ(rows["alpha"]["path"], ReadablePath(path)); // as the saved log shows it
    EXPECT_EQ(rows["alpha"]["path_bytes"], Base64(path));
    EXPECT_EQ(rows["beta"]["path"], other);
    EXPECT_EQ(rows["beta"]["path_bytes"], "");
    ASSERT_EQ(byType["share"].size(), 1u);
    EXPECT_EQ(byType["share"][0]["share"], "2/2");
    EXPECT_EQ(byType["share"][0]["state"], "no run");
    ASSERT_EQ(byType["summary"].size(), 1u);
    EXPECT_EQ(table["rows"].back()["type"], "summary");
    EXPECT_EQ(byType["summary"][0]["files"], "2");
    EXPECT_EQ(byType["summary"][0]["good"], "2");
    EXPECT_EQ(byType["summary"][0]["unfinished_shares"], "1");
    EXPECT_EQ(byType["summary"][0]["exit_status"], "1");

    const ProcessResult text = Cli({"--report", "--db", db});
    // As the log has it: a line end, a byte that is not UTF-8 and a character
    // that reorders text escaped, so that the name cannot show as another.
    EXPECT_NE(text.out.find("  good alpha '" + ReadablePath(path) + "'\n"), std::string::npos) << text.out;
    EXPECT_NE(ReadablePath(path).find("name\\nwith a line \\xFF end "), std::string::npos) << ReadablePath(path);
    EXPECT_EQ(text.out.find("\xff"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("\u202e"), std::string::npos) << text.out;

    EXPECT_EQ(Cli({"--format=csv", "--db", db, m_dir / "archive"}).status, 2); // csv is the report's only
}

TEST_F(CliReportTest, ARecordThatCannotBeUsedLeavesNoHalfReport)
{
    Write("archive/song.flac", s_music->bytes);
    const std::string good = m_dir / "good.db";
    const std::string second = m_dir / "second.db";
    ASSERT_EQ(Cli({"--machine", "alpha", "--db", good, m_dir / "archive"}).status, 0);
    ASSERT_EQ(Cli({"--machine", "alpha", "--db", second, m_dir / "archive"}).status, 0);
    const std::string text = Write("notes.db", {'n', 'o', 't', 'e', 's', '\n'});
    const std::string newer = m_dir / "newer.db";
    ASSERT_EQ(Cli({"--db", newer, m_dir / "archive"}).status, 0);
    RawDbExec(newer, "PRAGMA user_version = 99");

    struct Case {
        std::vector<std::string> records;
        const char* says;
    };
    const Case cases[] = {
        {{good, text}, "is not a Vellark database"},
        {{good, newer}, "was written by a newer Vellark"},
        {{good, m_dir / "none.db"}, "No such file or directory"},
        {{good, good}, "is given twice"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--report"};
        for (const std::string& record : c.records)
            args.insert(args.end(), {"--db", record});
        const ProcessResult refused = Cli(args);
        SCOPED_TRACE(c.says);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    }

    // The same machine name from two hosts: two machines, not one.
    EXPECT_EQ(Cli({"--report", "--db", good, "--db", second}).status, 0);
    // A host's name from a record is shown as a path is.
    RawDbExec(second, "UPDATE runs SET host = 'else' || char(8238) || 'where'");
    const ProcessResult clash = Cli({"--report", "--db", good, "--db", second});
    EXPECT_EQ(clash.status, 2);
    EXPECT_EQ(clash.out, "");
    EXPECT_NE(clash.err.find("names machine 'alpha' for host 'else\\xE2\\x80\\xAEwhere'"), std::string::npos)
        << clash.err;

    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--report"}, {"--report", "--db", good, m_dir / "archive"}, {"--report", "--db", good, "--only-new"}})
        EXPECT_EQ(Cli(bad).status, 2);
}

TEST_F(CliReportTest, TheReportNamesTheSharesOfARoundThatDidNotFinish)
{
    for (int i = 0; i < 6; ++i)
        Write("tree/" + std::to_string(i) + ".flac", i % 2 ? s_music->bytes : s_other->bytes);
    const std::string tree = m_dir / "tree";
    std::vector<std::string> args = {"--report", "--format=jsonl"};
    for (const char* share : {"1/3", "3/3"}) {
        const std::string db = m_dir / (std::string("share") + share[0] + ".db");
        ASSERT_EQ(Cli({"--machine", std::string("host") + share[0], "--share", share, "--db", db, tree}).status, 0);
        args.insert(args.end(), {"--db", db});
    }
    const ProcessResult report = Cli(args);
    EXPECT_EQ(report.status, 1) << report.out << report.err;
    const std::vector<nlohmann::json> shares = OfType(JsonLines(report.out), "share");
    ASSERT_EQ(shares.size(), 1u) << report.out;
    EXPECT_EQ(shares[0]["share"], "2/3");
    EXPECT_EQ(shares[0]["state"], "no run");

    // A share dealt by an older program's rule, beside shares of today's:
    // some files are in none of them, some in two. 1.7.0 dealt by today's
    // rule, before runs named it.
    RawDbExec(m_dir / "share1.db", "UPDATE runs SET share_rule = NULL, started_at = started_at - 60");
    const auto states = [&] {
        std::map<std::string, std::string> byShare;
        for (const nlohmann::json& share : OfType(JsonLines(Cli(args).out), "share"))
            byShare[share["share"]] = share["state"];
        return byShare;
    };
    RawDbExec(m_dir / "share1.db", "UPDATE runs SET version = '1.6.0'");
    EXPECT_EQ(states(),
              (std::map<std::string, std::string>{{"1/3", "split by another rule than the newest run"},
                                                  {"2/3", "no run"}}));
    RawDbExec(m_dir / "share1.db", "UPDATE runs SET version = '1.7.0'");
    EXPECT_EQ(states(), (std::map<std::string, std::string>{{"2/3", "no run"}}));
}

// A machine that skips a round proves nothing it holds: a share that finished
// before its split's newest run began, or with --due a machine with no
// finished run within those days, is named, and its copies are unproven.
TEST_F(CliReportTest, TheReportSaysWhoIsSilent)
{
    for (int i = 0; i < 6; ++i)
        Write("tree/" + std::to_string(i) + ".flac", i % 2 ? s_music->bytes : s_other->bytes);
    const std::string tree = m_dir / "tree";
    const std::string oneDb = m_dir / "one.db";
    const std::string twoDb = m_dir / "two.db";
    ASSERT_EQ(Cli({"--machine", "two", "--share", "2/2", "--db", twoDb, tree}).status, 0);
    ASSERT_EQ(Cli({"--machine", "one", "--share", "1/2", "--db", oneDb, tree}).status, 0);
    const auto report = [&](std::vector<std::string> more) {
        std::vector<std::string> args = {"--report", "--format=jsonl", "--db", oneDb, "--db", twoDb};
        args.insert(args.end(), more.begin(), more.end());
        const ProcessResult result = Cli(args);
        std::map<std::string, nlohmann::json> byMachine;
        const std::vector<nlohmann::json> objects = JsonLines(result.out);
        for (const nlohmann::json& machine : OfType(objects, "machine"))
            byMachine[machine["machine"]] = machine;
        return std::make_tuple(result.status, byMachine, objects.empty() ? nlohmann::json() : objects.back());
    };
    auto [status, machines, summary] = report({});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(machines["two"]["silent"].is_null());
    EXPECT_EQ(summary["silent_machines"], 0);

    // That round was yesterday's; today one ran again, and two did not.
    for (const std::string& db : {oneDb, twoDb})
        RawDbExec(db, "UPDATE runs SET started_at = started_at - 86400, ended_at = ended_at - 86400");
    ASSERT_EQ(Cli({"--machine", "one", "--share", "1/2", "--db", oneDb, tree}).status, 0);
    std::tie(status, machines, summary) = report({});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(machines["two"]["silent"], "skipped the newest round");
    EXPECT_TRUE(machines["one"]["silent"].is_null());
    EXPECT_EQ(summary["silent_machines"], 1);
    EXPECT_EQ(summary["unproven"], machines["two"]["files"]);
    EXPECT_EQ(summary["unfinished_shares"], 1);

    // two runs a day late, and then both rest: three days on, the split is
    // whole, but --due 2 finds both silent.
    ASSERT_EQ(Cli({"--machine", "two", "--share", "2/2", "--db", twoDb, tree}).status, 0);
    for (const std::string& db : {oneDb, twoDb})
        RawDbExec(db, "UPDATE runs SET started_at = started_at - 3 * 86400, ended_at = ended_at - 3 * 86400");
    std::tie(status, machines, summary) = report({"--due", "5"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(summary["silent_machines"], 0);
    std::tie(status, machines, summary) = report({"--due", "2"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(machines["one"]["silent"], "no finished run within the --due days");
    EXPECT_EQ(machines["two"]["silent"], "no finished run within the --due days");
    EXPECT_EQ(summary["unproven"], 6);
}

// A record from elsewhere is input: whatever it holds, the report reads it
// whole or refuses it with exit 2, naming the record and what is wrong.
TEST_F(CliReportTest, ARecordIsCheckedBeforeItsRowsAreTrusted)
{
    Write("archive/song.flac", s_music->bytes);
    Write("archive/other.flac", s_other->bytes);
    const std::string pristine = m_dir / "pristine.db";
    ASSERT_EQ(Cli({"--machine", "alpha", "--db", pristine, m_dir / "archive"}).status, 0);
    const std::string db = m_dir / "tampered.db";
    const auto tampered = [&](const std::string& sql) {
        std::filesystem::copy_file(pristine, db, std::filesystem::copy_options::overwrite_existing);
        // A record of its own, not a copy of the pristine one.
        RawDbExec(db, "UPDATE record_identity SET id = 'tampered'; " + sql);
    };

    struct Case {
        const char* sql;
        const char* says;
    };
    const Case cases[] = {
        {"UPDATE files SET path = X'' WHERE rowid = 1", "holds a row whose 'path' is an empty path"},
        {"UPDATE files SET checked_at = '2024-05-01'", "'checked_at' is a time that is not an integer"},
        {"UPDATE files SET checked_at = -1", "'checked_at' is a time out of range"},
        {"UPDATE files SET accepted_at = 300000000000", "'accepted_at' is a time out of range"},
        {"UPDATE files SET sha256 = X'00ff'", "'sha256' is a digest of the wrong length"},
        {"PRAGMA ignore_check_constraints = ON; UPDATE files SET verdict = 'fine'", "'verdict' is an unknown verdict"},
        {"UPDATE runs SET exit_status = 'zz'", "'exit_status' is an exit status out of range"},
        {"UPDATE runs SET exit_status = 256", "'exit_status' is an exit status out of range"},
        {"UPDATE runs SET started_at = 'yesterday'", "'started_at' is a time that is not an integer"},
        {"UPDATE runs SET files = -4", "'files' is a count out of range"},
        {"INSERT INTO missing (run_id, path) VALUES (1, X'')", "table 'missing' holds a row whose 'path' is an empty"},
        {"ALTER TABLE runs RENAME TO kept; CREATE VIEW runs AS SELECT * FROM kept", "'runs' is a view, not a table"},
        // A view that never ends is refused, not read.
        {"ALTER TABLE files RENAME TO kept; CREATE VIEW files AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
         "i + 1 FROM n) SELECT kept.* FROM kept, n",
         "'files' is a view, not a table"},
        {"ALTER TABLE files ADD COLUMN extra TEXT", "table 'files' does not have the columns this version wrote"},
        {"ALTER TABLE runs DROP COLUMN share", "table 'runs' does not have the columns this version wrote"},
        {"DROP TABLE missing", "it has no table 'missing'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        tampered(c.sql);
        const ProcessResult refused = Cli({"--report", "--format=jsonl", "--db", pristine, "--db", db});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("'" + db + "' "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    }

    // A path over a megabyte, beside another: both read whole, neither over the
    // other. Below the folder the record's run named: files it still checks.
    const std::string archive = m_dir / "archive";
    const std::string longPath = archive + "/long/" + std::string(1200000, 'a');
    tampered("INSERT INTO files (path, device, inode, size, mtime_ns, md5_verified, verdict, error, strict, "
             "checked_at, version, derived) VALUES (CAST('"
             + longPath
             + "' AS BLOB), 1, 1, 1, 1, 0, 'ok', '', 0, "
               "1, 'x', X''), (CAST('"
             + archive + "/long/b' AS BLOB), 1, 2, 1, 1, 0, 'ok', '', 0, 1, 'x', X'')");
    const ProcessResult read = Cli({"--report", "--format=jsonl", "--db", db});
    ASSERT_EQ(read.status, 0) << read.err;
    std::set<std::string> paths;
    for (const nlohmann::json& copy : OfType(JsonLines(read.out), "copy"))
        paths.insert(copy["path"].get<std::string>());
    EXPECT_TRUE(paths.contains(longPath));
    EXPECT_TRUE(paths.contains(archive + "/long/b"));
    EXPECT_EQ(paths.size(), 4u);
}

#pragma once

#include "fixity/FixityRecord.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class FixityStore;

// One report over the records of many machines, each holding its part of an
// archive and often a second copy of another's: which copies of each content
// are good, and where a damaged or missing one can be restored from.
//
// A content is the SHA-256 of the bytes a file last passed with. A copy is a
// recorded path of one machine that was not let go; its state is that of its
// latest check, or missing when a run found it gone after that check.

enum class CopyState : uint8_t { Good, Failed, Changed, Missing };

std::string_view CopyStateWord(CopyState state); // "good", "failed", "changed", "missing"

struct ReportMachine {
    std::string name; // --machine of its runs, or their host name
    std::string host;
    std::string record; // the records it was read from, as named, without passwords
    std::optional<RunRecord> lastRun;
    size_t files = 0, failed = 0, missing = 0, due = 0;
    std::optional<RunRecord> lastFinished; // its latest run that ended, unstopped, without trouble
    // Why the machine is silent, its copies unproven however they last
    // checked; null while it keeps up.
    const char* silence = nullptr;
};

struct ReportCopy {
    std::string_view path;  // recorded form, exact bytes
    std::string_view error; // the latest check's error text; empty when it passed
    std::optional<Sha256> content;
    int64_t lastPass = 0; // when its bytes last passed; 0 for never
    uint32_t machine = 0; // index into machines
    CopyState state = CopyState::Good;
    bool Bad() const { return state != CopyState::Good; }
};

// A share of the newest split that did not finish: no run of it, or its
// latest run did not end, was stopped, or ended in error, or another share
// of its split ran twice since, once after it ended: it skipped a round.
struct UnfinishedShare {
    std::string share; // "K/N"
    // "no run", "did not end", "stopped", "ended in error", "skipped the newest round",
    // "split by another rule than the newest run"
    std::string state;
    std::optional<RunRecord> lastRun;
};

class ReportError : public std::runtime_error {
public:
    // `record` is the record the error is about, as named; the text reads on
    // from "database 'RECORD' ".
    ReportError(std::string record, const std::string& text)
        : std::runtime_error(text)
        , m_record(std::move(record))
    {
    }
    const std::string& record() const { return m_record; }

private:
    std::string m_record;
};

class ArchiveReport {
public:
    // Reads every record in full; throws ReportError (a record not ours,
    // newer, unreadable, given twice, or claiming a machine name another
    // record gives to another host) before anything is reported.
    // `dueDays` counts the copies not proven within that many days.
    ArchiveReport(const std::vector<std::string>& records, std::optional<int64_t> dueDays, int64_t now);
    ~ArchiveReport();
    ArchiveReport(const ArchiveReport&) = delete;
    ArchiveReport& operator=(const ArchiveReport&) = delete;

    const std::vector<ReportMachine>& Machines() const { return m_machines; }
    // Every copy, by content (unknown content first), then machine and path.
    const std::vector<ReportCopy>& Copies() const { return m_copies; }
    // For a bad copy: a good copy of its content, or none when no good copy is left.
    const ReportCopy* GoodCopyFor(const ReportCopy& copy) const;
    const std::vector<UnfinishedShare>& Unfinished() const { return m_unfinished; }
    bool DueCounted() const { return m_dueCounted; }

    size_t contents = 0, good = 0, failed = 0, changed = 0, missing = 0, withoutGoodCopy = 0;
    // Machines that skipped the newest round of their split, or finished no
    // run within the --due days; the copies they hold.
    size_t silentMachines = 0, unproven = 0;

private:
    struct Arena;
    void Read(const std::string& record, size_t recordIndex, std::optional<int64_t> dueDays, int64_t now);
    void Settle(std::optional<int64_t> dueDays, int64_t now);
    void FindUnfinishedShares();
    bool SkippedARound(const RunRecord& last, unsigned count) const;

    std::unique_ptr<Arena> m_arena;
    std::vector<ReportMachine> m_machines;
    // By machine: the first record that named it, whose host it keeps, and the
    // last, already in its list of records.
    struct NamedIn {
        size_t first, last;
    };
    std::vector<NamedIn> m_machineRecords;
    std::vector<ReportCopy> m_copies;
    std::vector<uint32_t> m_goodCopy; // by copy: the index of a good copy of its content, or UINT32_MAX
    std::vector<UnfinishedShare> m_unfinished;
    std::vector<RunRecord> m_shareRuns;
    std::map<std::string, std::string> m_identities; // of the records read: where each was read first
    bool m_dueCounted = false;
};

#pragma once

#include "GoneFiles.h"
#include "PathCollection.h"
#include "fixity/FixityCompare.h"
#include "fixity/FixityStore.h"
#include "run/OrderedRun.h"
#include "run/RunSettings.h"
#include "run/ShareSplit.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

class FileQueue;

// The verdict of a file that passed its check but whose bytes changed while
// its size and modification time stayed: bit rot, or a copy gone bad.
inline constexpr char kChangedSinceLastCheck[] = "ERROR_CHANGED_SINCE_LAST_CHECK";

// What --db adds to one file's report.
struct FileFixity {
    std::optional<FileChange> change;         // none when the file was not compared (not opened, stopped)
    AudioChange audio = AudioChange::Unknown; // for an edited file
    int64_t since = 0;                        // an edited or touched file's last check, seconds since the epoch
    std::string movedFrom;                    // a moved file's old path, recorded form
    bool touched = false;                     // unchanged bytes under a new modification time
    // A file whose latest check failed and that holds its accepted bytes again.
    bool restored = false;
    // When its bytes were last accepted: for a restored file, and for one that
    // changed behind the file system's back.
    std::optional<int64_t> acceptedAt;
};

// The words of a file's verdict in a run with a record, all made here: "OK
// (new)", "OK (edited since 2026-01-31)", "OK (moved from 'OLD')", "OK
// (unchanged since ...)" for a file passed unread, "OK (bytes unchanged since
// ...)" for one proven by its digest, "OK (time changed since ..., bytes as
// accepted)" for a touch, "OK (restored to the bytes accepted on ...)" after a
// failure; a decoding error of a file changed behind the file system's back
// adds "(changed since it passed on ...)". The verdict alone for a file that
// was decoded as it was, or that failed otherwise.
std::string VerdictWithChange(const OrderedRun::Result& result, const FileFixity& fixity);

// What the run record keeps of the command line and where it ran.
struct RunOrigin {
    std::string options;            // the options as given, passwords taken out
    std::vector<std::string> roots; // --root, as given
    std::string machine;            // --machine; the host name when empty
    std::string share;              // --share as given, "K/N"; empty for the whole
    bool takeOver = false;          // --take-over: run as the machine even when another host ran it last
};

// How a run with a record judges its files.
struct FixityChoices {
    bool strict = false;
    bool onlyNew = false;   // pass files unchanged since they passed, unread
    bool decodeAll = false; // decode every file, never pass one on its bytes
    // Check only the files not proven within this many days, and every new
    // or edited one, the longest unproven first.
    std::optional<int64_t> dueDays;
};

// A run of vellark-cli with --db: the record opened before the scan, each file
// compared with its last check and recorded as it is reported, moves found
// among the recorded files gone from the folders judged, and the files still
// missing named at the end. The store is used on the report's thread only; the
// workers see only the read-only table of --only-new.
class FixityRun final : public IUnchangedFiles {
public:
    // Opens the record and the run's row; throws FixityStoreError (exit 2
    // before any file).
    FixityRun(const std::string& dbPath, const FixityChoices& choices, const RunOrigin& origin,
              const std::function<bool()>& stopped);
    ~FixityRun();

    // Before the scan: takes out of `paths` each named folder that is gone
    // while files are recorded below it, tells so, and judges it as a folder
    // whose files are all missing; the same for each --root. False, with the
    // reason told, when `forget` would let those files go: an unmounted disk
    // must not erase a record.
    bool TakeVanishedRoots(std::vector<std::string>& paths, bool forget);

    // Before the run, once the queue is complete: the recorded form of every
    // queued path, the files recorded below each folder judged, each file's
    // last proof, and with --only-new the files that passed as they are now.
    // With --due the queue keeps only the files due, the longest unproven
    // first (and with --only-new the others after them).
    // With `share`, the queue then keeps only that share's files: the
    // others were seen all the same, and are not missing.
    void Prepare(FileQueue& queue, const std::vector<NamedPath>& named, const std::optional<ShareChoice>& share);
    // The files of the queue that are due: at its head.
    size_t DueCount() const { return m_dueCount; }

    std::optional<Pass> UnchangedPass(size_t index, const FileIdentity& identity) const override;
    std::optional<Pass> PassByBytes(size_t index, const FileIdentity& identity) const override;

    // As each file is reported, in queue order: compares it with its last
    // check (which may fail it), finds where it moved from, and records it.
    FileFixity Review(OrderedRun::Result& result);
    // While the report waits: commits the batch in hand when it is due.
    void CommitIfDue();
    // After a run that went to its end: names on standard error each recorded
    // file below a judged folder that is gone and did not move. With `forget`
    // they are also recorded as forgotten, so that later runs name them no more.
    void ReportMissing(bool forget);
    // Files are missing and were not let go: the run fails.
    bool MissingFails() const { return missing != 0 && !m_forgot; }
    // --forget-missing let nothing go, as a judged folder that is there held
    // none of its recorded files: its disk may not be mounted.
    bool ForgetRefused() const { return m_forgetRefused; }
    // Ends the run's row with its outcome, commits the last batch and closes
    // the record.
    void Finish(const RunRecord::Outcome& outcome);

    // The database could not be read or written during the run: told once,
    // and the record is not to be trusted for this run.
    bool Failed() const { return m_failed; }
    // What is to be told on standard error, each line once: the caller says
    // it when the terminal's status line is out of the way.
    std::string TakeNotes() { return std::exchange(m_notes, {}); }
    // The last check of each missing file, in the order they were named.
    const std::vector<CheckRecord>& Missing() const { return m_missing; }
    int64_t RunId() const { return m_runId; }

    // `changed` counts the files changed behind the file system's back,
    // `edited` those with a new modification time and other bytes.
    size_t newFiles = 0, edited = 0, changed = 0, moved = 0, missing = 0, unchanged = 0;

    // The record's oldest proof, as FixityRules' OldestProof tells it; before Finish. Throws FixityStoreError.
    std::optional<std::pair<int64_t, std::string>> OldestProof() const;

private:
    // What the run keeps of one queued file until its turn.
    struct QueuedFile {
        std::optional<std::string> recordPath; // none for a file the record cannot name
        const FileState* state = nullptr;      // its recorded state; none for a new path
        bool proven = false;                   // its latest check may prove it by its bytes (with --due: as it is now)
        bool mayPassUnread = false;            // --only-new may pass it unread (it is not due)
    };

    void Fail(const FixityStoreError& error);
    CheckRecord Row(std::string path) const;
    void ChooseDue(FileQueue& queue);
    void ReadStates(const std::vector<std::string>& paths);

    std::string m_dbPath;
    bool m_strict;
    bool m_onlyNew;
    bool m_decodeAll;
    std::optional<int64_t> m_dueDays;
    std::string m_rules; // the rules this run's verdicts are made under
    std::unique_ptr<FixityStore> m_store;
    int64_t m_runId = 0;
    std::vector<std::string> m_rootsNamed;  // --root, as given
    std::vector<JudgedRoot> m_vanished;     // named folders and roots that are gone
    std::vector<QueuedFile> m_files;        // by queue index - 1
    std::unordered_set<std::string> m_seen; // every queued file, recorded form
    std::unique_ptr<GoneFiles> m_gone;
    std::deque<FileState> m_statesApart; // of queued files below no judged folder
    size_t m_dueCount = 0;
    bool m_failed = false;
    std::string m_notes;
    std::vector<CheckRecord> m_missing;
    bool m_forgot = false;
    bool m_forgetRefused = false;
};

// The second summary line: "new N, edited N, changed N, moved N, missing N, unchanged N".
std::string FixityCountsLine(const FixityRun& fixity);

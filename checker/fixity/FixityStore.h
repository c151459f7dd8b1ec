#pragma once

#include "fixity/FixityRecord.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The fixity record: an SQLite 3 database of every check of every file, one row
// per check, so that the history of a file stays (when did it last pass).
//
// A database is claimed by one store at a time, across processes and within
// one, for the store's whole life, and readers (sqlite3, reports) still read it
// meanwhile (WAL). The checks are written in batches: Record() adds to the open
// transaction, which is committed once `batchInterval` has passed since the
// last commit, and on Close(). A crash loses at most the batch in hand.
//
// Not thread-safe: use a store from one thread at a time. Every path, given
// and returned, is exact bytes.

class FixityStoreError : public std::runtime_error {
public:
    enum class Kind {
        Busy,    // another run, or another program's write lock, held it for the whole timeout
        Foreign, // not a database of ours: a text file, another program's database
        TooNew,  // ours, of a schema newer than this program knows
        Failed,  // cannot be opened, read or written (permissions, disk full, ...)
        Stopped, // Options::stopped ended the wait for another run or program
    };
    // The text does not name the database: it reads on from "database 'PATH' ",
    // which the caller writes in its own escaping, e.g. "is in use by another run".
    FixityStoreError(Kind kind, const std::string& text)
        : std::runtime_error(text)
        , m_kind(kind)
    {
    }
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

class FixityStore {
public:
    struct Options {
        // How long to wait for a database in use by another run, or locked by
        // another writer, before giving up.
        std::chrono::milliseconds busyTimeout = std::chrono::seconds(30);
        // The longest a recorded check stays uncommitted while further ones come.
        std::chrono::milliseconds batchInterval = std::chrono::seconds(1);
        // Asked about every 10 ms while waiting for another run or for a lock
        // another program holds: true gives up at once.
        std::function<bool()> stopped = nullptr;
        // Only to read, beside a run that may hold the database: no claim, and
        // a database that does not exist is not made. Record() then throws.
        bool readOnly = false;
    };

    // Opens the database at `path`, creating it when there is no file: an empty
    // file becomes ours, a database of ours is used, anything else is refused.
    // Waits for another run to finish with it for at most busyTimeout, and
    // begins the first batch within that wait: a database another program
    // keeps locked for writing is refused here (Busy), not at the first Record.
    // Throws FixityStoreError before anything is written to a file not ours.
    explicit FixityStore(const std::string& path);
    FixityStore(const std::string& path, Options options);
    // Commits what is in hand, swallowing errors: call Close() to hear of them.
    ~FixityStore();
    FixityStore(const FixityStore&) = delete;
    FixityStore& operator=(const FixityStore&) = delete;

    // Adds one check to the batch in hand; commits it when due. Throws
    // FixityStoreError (Failed) when writing fails.
    void Record(const CheckRecord& record);
    // Commits the batch in hand when batchInterval has passed since the last
    // commit: for a caller waiting long for its next file.
    void CommitIfDue();
    // Commits the batch in hand, closes the database and gives up the claim. Throws when the
    // last commit fails; the store is closed either way. Idempotent.
    void Close();

    // Queries see the batch in hand too.

    // The latest check of `path` that did not find its bytes changed behind
    // the file system's back: such a finding about the record itself does not
    // become the state later checks are compared with.
    std::optional<CheckRecord> LastComparable(std::string_view path) const;

    // The latest check of `path` that passed (with `strict`, a strict check that
    // passed) on a file of this identity, when nothing recorded since then puts
    // it in doubt: every later check of the path saw the same identity and the
    // same SHA-256, and none of them failed (a strict failure is no doubt for a
    // check without `strict`). A file it returns need not be decoded again; its
    // checkedAt is the date for "OK (unchanged since ...)".
    std::optional<CheckRecord> LastPassMatching(std::string_view path, const FileIdentity& identity, bool strict) const;

    // The latest check of `path` when it passed with a digest under `rules`
    // (CStreamCheck::RulesVersion), with `strict` a strict check: the proof a
    // file of the same size, time and bytes may pass on without decoding, and
    // whose date tells whether it is due again.
    std::optional<CheckRecord> LastProof(std::string_view path, std::string_view rules, bool strict) const;

    // The oldest last pass among the recorded paths not let go, and its path;
    // 0 for a path that never passed. None in an empty record.
    std::optional<std::pair<int64_t, std::string>> OldestProof() const;

    // Each recorded path that is `folder` or lies below it ("/a/b" holds
    // "/a/b/c", not "/a/bc"), ordered by the paths' bytes: its latest row and
    // the bytes it last had accepted. For the missing and moved files of a
    // scanned folder and for the manifest.
    std::vector<RecordedFile> RecordedUnder(std::string_view folder) const;

    // Opens this run's row, in the batch in hand: the rows recorded from now
    // on belong to it. Returns its id.
    int64_t BeginRun(const RunRecord& run);
    // Adds a folder the run judges to its row, in the batch in hand.
    void AddRunRoot(std::string_view root);
    // Closes this run's row with its outcome, in the batch in hand; nothing
    // when no run was begun.
    void EndRun(int64_t endedAt, const RunRecord::Outcome& outcome);
    // Every run recorded, oldest first; none in a record of the first schema.
    std::vector<RunRecord> Runs() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

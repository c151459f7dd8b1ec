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

// The fixity record: every check of every file, one row per check, so that the
// history of a file stays (when did it last pass). It lives in an SQLite file
// (the default, SqliteFixityStore.h) or on a PostgreSQL server that many
// machines write at once (PostgresFixityStore.h); both behave alike.
//
// A record is claimed by one run of a machine at a time for the store's whole
// life, and readers (reports) still read it meanwhile. The checks are written
// in batches: Record() adds to the open transaction, which is committed once
// `batchInterval` has passed since the last commit, and on Close(). A crash
// loses at most the batch in hand.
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
        // How long to wait for a record in use by another run, or locked by
        // another writer, before giving up.
        std::chrono::milliseconds busyTimeout = std::chrono::seconds(30);
        // The longest a recorded check stays uncommitted while further ones come.
        std::chrono::milliseconds batchInterval = std::chrono::seconds(1);
        // Asked about every 10 ms while waiting for another run or for a lock
        // another program holds: true gives up at once.
        std::function<bool()> stopped = nullptr;
        // Only to read, beside a run that may hold the record: no claim, and
        // a record that does not exist is not made. Record() then throws.
        bool readOnly = false;
        // The machine whose files the store looks up and records, in a record
        // many machines share; the host name when empty. An SQLite record
        // belongs to one machine, and has no use for it.
        std::string machine;
    };

    virtual ~FixityStore() = default;

    // Adds one check to the batch in hand; commits it when due. Throws
    // FixityStoreError (Failed) when writing fails.
    virtual void Record(const CheckRecord& record) = 0;
    // Commits the batch in hand when batchInterval has passed since the last
    // commit: for a caller waiting long for its next file.
    virtual void CommitIfDue() = 0;
    // Commits the batch in hand, closes the record and gives up the claim. Throws when the
    // last commit fails; the store is closed either way. Idempotent.
    virtual void Close() = 0;

    // Queries see the batch in hand too.

    // The latest check of `path` that did not find its bytes changed behind
    // the file system's back: such a finding about the record itself does not
    // become the state later checks are compared with.
    virtual std::optional<CheckRecord> LastComparable(std::string_view path) const = 0;

    // The latest check of `path` that passed (with `strict`, a strict check that
    // passed) on a file of this identity, when nothing recorded since then puts
    // it in doubt: every later check of the path saw the same identity and the
    // same SHA-256, and none of them failed (a strict failure is no doubt for a
    // check without `strict`). A file it returns need not be decoded again; its
    // checkedAt is the date for "OK (unchanged since ...)".
    virtual std::optional<CheckRecord> LastPassMatching(std::string_view path, const FileIdentity& identity,
                                                        bool strict) const = 0;

    // The latest check of `path` when it passed with a digest under `rules`
    // (CStreamCheck::RulesVersion), with `strict` a strict check: the proof a
    // file of the same size, time and bytes may pass on without decoding, and
    // whose date tells whether it is due again.
    virtual std::optional<CheckRecord> LastProof(std::string_view path, std::string_view rules, bool strict) const = 0;

    // The oldest last pass among the recorded paths not let go, and its path;
    // 0 for a path that never passed. None in an empty record.
    virtual std::optional<std::pair<int64_t, std::string>> OldestProof() const = 0;

    // Each recorded path that is `folder` or lies below it ("/a/b" holds
    // "/a/b/c", not "/a/bc"), ordered by the paths' bytes: its latest row and
    // the bytes it last had accepted. For the missing and moved files of a
    // scanned folder and for the manifest.
    virtual std::vector<RecordedFile> RecordedUnder(std::string_view folder) const = 0;

    // Opens this run's row, in the batch in hand: the rows recorded from now
    // on belong to it. Returns its id.
    virtual int64_t BeginRun(const RunRecord& run) = 0;
    // Adds a folder the run judges to its row, in the batch in hand.
    virtual void AddRunRoot(std::string_view root) = 0;
    // Adds a file this run found missing to its row, in the batch in hand.
    virtual void RecordMissing(std::string_view path) = 0;
    // Closes this run's row with its outcome, in the batch in hand; nothing
    // when no run was begun.
    virtual void EndRun(int64_t endedAt, const RunRecord::Outcome& outcome) = 0;
    // Every run recorded, oldest first; none in a record of the first schema.
    virtual std::vector<RunRecord> Runs() const = 0;

    // Every check, in the order recorded, as a gist whose views last for the
    // call only: for a report over the whole record, in one pass.
    virtual void ReadEveryCheck(const std::function<void(const CheckGist&)>& visit) const = 0;
    // Every file a run found missing, with the run, in the order recorded.
    virtual void ReadMissing(const std::function<void(int64_t runId, std::string_view path)>& visit) const = 0;
};

// An argument or a record's location as it may be shown and kept: a password
// in a connection URI ("scheme://user:secret@host") or a "password="
// parameter taken out.
std::string WithoutPassword(std::string_view argument);

// A record's location names its kind: a postgresql:// or postgres:// URI is a
// PostgreSQL server, anything else an SQLite file.
bool IsServerRecord(std::string_view location);

// Opens the record at `location`, as SqliteFixityStore and
// PostgresFixityStore do. Throws FixityStoreError.
std::unique_ptr<FixityStore> OpenFixityStore(const std::string& location, const FixityStore::Options& options);

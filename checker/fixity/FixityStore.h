#pragma once

#include "fixity/FileEvent.h"
#include "fixity/FileState.h"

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

// The fixity record: the state of every recorded file, and beside it the
// history of its checks, so that a question about one file reads one row and
// the history still tells when it last passed. It lives in an SQLite file
// (the default, SqliteFixityStore.h) or on a PostgreSQL server that many
// machines write at once (PostgresFixityStore.h); both keep the same data,
// and what it means is decided once above them (FixityRules.h).
//
// A record is claimed by one run of a machine at a time for the store's whole
// life, and readers (reports) still read it meanwhile. The checks are written
// in batches: Save() adds to the open transaction, which is committed once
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
        Stopped, // Options::stopped ended the wait for another run, program or server
        Damaged, // ours, but a table, a column or a row is not as any version of ours writes it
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
        // Asked about every 10 ms while waiting for another run, for a lock
        // another program holds, or for a server: true gives up at once.
        std::function<bool()> stopped = nullptr;
        // Readable once a stop has come, and for good (a pipe the stop signal
        // writes to): a wait for a server wakes for it at once, where asking
        // `stopped` every 10 ms would not. -1 when there is none.
        int stopDescriptor = -1;
        // How long a server may leave a wait for its answer without a byte
        // before the record is given up as unreachable; connecting waits as
        // long, unless the connection string sets connect_timeout.
        std::chrono::milliseconds serverSilence = std::chrono::seconds(30);
        // Only to read, beside a run that may hold the record: no claim, and
        // a record that does not exist is not made. Record() then throws.
        bool readOnly = false;
        // The machine whose files the store looks up and records, in a record
        // many machines share; the host name when empty. An SQLite record
        // belongs to one machine, and has no use for it.
        std::string machine;
    };

    virtual ~FixityStore() = default;

    // A store keeps what it is given: the state of each recorded file, the
    // history of checks beside it, and the runs. Every rule about what a
    // state means lives above it (FixityRules.h). Reads see the batch in hand.

    // The state of `path`; none when it was never recorded.
    virtual std::optional<FileState> State(std::string_view path) const = 0;
    // The state of each recorded path that is `folder` or lies below it ("/a/b"
    // holds "/a/b/c", not "/a/bc"), in order of the paths' bytes, in one pass.
    // `visit` may keep what it is handed.
    virtual void ReadStatesUnder(std::string_view folder, const std::function<void(FileState&)>& visit) const = 0;
    // Every state of every machine's, in order of the paths' bytes: for a
    // reader of the whole record. A state handed to `visit` lasts for the
    // call only.
    virtual void ReadEveryState(const std::function<void(const FileState&)>& visit) const = 0;
    // Keeps `state` as its path's, in the batch in hand, and adds its latest
    // check to the history as `entry` says; commits the batch when due.
    // Throws FixityStoreError (Failed) when writing fails.
    virtual void Save(const FileState& state, HistoryEntry entry) = 0;

    // Commits the batch in hand when batchInterval has passed since the last
    // commit: for a caller waiting long for its next file.
    virtual void CommitIfDue() = 0;
    // Commits the batch in hand, closes the record and gives up the claim. Throws when the
    // last commit fails; the store is closed either way. Idempotent.
    virtual void Close() = 0;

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
    // Every file a run found missing, with the run, in the order recorded.
    virtual void ReadMissing(const std::function<void(int64_t runId, std::string_view path)>& visit) const = 0;
    // The paths whose history shows an edit adopted under a kept time
    // (EditUnderKeptTime), found when this store brought an older record up
    // to date, in order of their bytes; none when it did not.
    virtual const std::vector<std::string>& EditsAdoptedUnderKeptTime() const = 0;
    // Every file outcome of run `run`, or of every run when none, in order of
    // run, then of the paths' bytes: checks, proofs and missing files, of
    // every machine. Forgotten rows are no outcome. In one query, whatever the
    // history's length. An event handed to `visit` lasts for the call only.
    virtual void ReadEvents(std::optional<int64_t> run, const std::function<void(const FileEvent&)>& visit) const = 0;

    // Adds a restore to this run's row, in the batch in hand.
    virtual void RecordRestore(const RestoreRecord& restore) = 0;
    // Every restore recorded, oldest first; none in records older than restores.
    virtual void ReadRestores(const std::function<void(const RestoreRecord&)>& visit) const = 0;

    // The record's own identity, made at random when it was made or brought
    // up to date: two records of one identity are copies of one record, or
    // one record reached twice. Empty for an older record read as it is.
    virtual std::string Identity() const = 0;
};

// An argument or a record's location as it may be shown and kept: read by
// libpq's own parser, with `password` and `sslpassword` taken out, as URI
// parts or as keywords. A string libpq cannot read is not shown at all where
// it may hold a password: only libpq could tell where it is.
std::string WithoutPassword(std::string_view argument);

// The values of a connection string's `password` and `sslpassword`: what no
// text shown or kept may hold.
std::vector<std::string> PasswordsOf(const std::string& connection);
// Whether libpq reads the connection string as its writer meant it.
bool ReadableConnection(const std::string& connection);

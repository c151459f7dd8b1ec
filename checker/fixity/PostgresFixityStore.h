#pragma once

#include "fixity/FixityStore.h"

#include <memory>
#include <string>

// The fixity record on a PostgreSQL server, which many machines write at once:
// every row is kept under the machine that wrote it (Options::machine), and a
// store looks up and records its own machine's files only. Two runs of one
// machine at once are refused, as two runs on one SQLite file are.
//
// The location is a libpq connection URI (postgresql://..., postgres://...,
// postgresql:///?service=NAME); credentials come the ways libpq has them
// (~/.pgpass, PGSERVICE, PGPASSWORD, the URI itself), and its sslmode holds.
// Texts of errors never hold the URI: the caller names the record.
//
// No wait for the server happens inside libpq: each is a poll() beside
// Options::stopDescriptor, so a stop ends it (Stopped), and a server silent
// for Options::serverSilence is given up (Failed). connect_timeout, where the
// connection string sets it, bounds connecting instead.
class PostgresFixityStore final : public FixityStore {
public:
    // Connects, and makes the record in an empty database; a database holding
    // tables of another program, or a record of a newer schema, is refused.
    // Without Options::readOnly, the role must be able to write, and the
    // machine's claim is taken within busyTimeout. Throws FixityStoreError.
    PostgresFixityStore(const std::string& location, Options options);
    ~PostgresFixityStore() override;
    PostgresFixityStore(const PostgresFixityStore&) = delete;
    PostgresFixityStore& operator=(const PostgresFixityStore&) = delete;

    std::optional<FileState> State(std::string_view path) const override;
    void ReadStatesUnder(std::string_view folder, const std::function<void(FileState&)>& visit) const override;
    void ReadEveryState(const std::function<void(const FileState&)>& visit) const override;
    void Save(const FileState& state, HistoryEntry entry) override;
    void CommitIfDue() override;
    void Close() override;
    int64_t BeginRun(const RunRecord& run) override;
    void AddRunRoot(std::string_view root) override;
    void RecordMissing(std::string_view path) override;
    void EndRun(int64_t endedAt, const RunRecord::Outcome& outcome) override;
    std::vector<RunRecord> Runs() const override;
    void ReadMissing(const std::function<void(int64_t runId, std::string_view path)>& visit) const override;
    void ReadEvents(std::optional<int64_t> run, const std::function<void(const FileEvent&)>& visit) const override;
    const std::vector<std::string>& EditsAdoptedUnderKeptTime() const override;
    void RecordRestore(const RestoreRecord& restore) override;
    void ReadRestores(const std::function<void(const RestoreRecord&)>& visit) const override;
    std::string Identity() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

#pragma once

#include "fixity/FixityStore.h"

#include <memory>
#include <string>

// The fixity record in an SQLite 3 database: the embedded default, one file
// per machine.
//
// A database is claimed by one store at a time, across processes and within
// one, for the store's whole life, and readers (sqlite3, reports) still read it
// meanwhile (WAL).
class SqliteFixityStore final : public FixityStore {
public:
    // Opens the database at `path`, creating it when there is no file: an empty
    // file becomes ours, a database of ours is used, anything else is refused.
    // Waits for another run to finish with it for at most busyTimeout, and
    // begins the first batch within that wait: a database another program
    // keeps locked for writing is refused here (Busy), not at the first Save.
    // Throws FixityStoreError before anything is written to a file not ours.
    explicit SqliteFixityStore(const std::string& path);
    SqliteFixityStore(const std::string& path, Options options);
    // Commits what is in hand, swallowing errors: call Close() to hear of them.
    ~SqliteFixityStore() override;
    SqliteFixityStore(const SqliteFixityStore&) = delete;
    SqliteFixityStore& operator=(const SqliteFixityStore&) = delete;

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

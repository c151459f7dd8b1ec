#pragma once

#include "PathCollection.h"
#include "fixity/FixityCompare.h"
#include "fixity/FixityStore.h"
#include "run/OrderedRun.h"
#include "run/RunSettings.h"

#include <cstddef>
#include <cstdint>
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
    // "new", "unchanged", "edited" or "changed" (behind the file system's
    // back); null when the file was not compared (not opened, stopped).
    const char* state = nullptr;
    AudioChange audio = AudioChange::Unknown; // for an edited file
};

// A run of vellark-cli with --db: the record opened before the scan, each file
// compared with its last check and recorded as it is reported, and the files
// recorded under a scanned folder that the scan no longer found. The store is
// used on the report's thread only; the workers see only the read-only table
// of --only-new.
class FixityRun final : public IUnchangedFiles {
public:
    // Opens the record; throws FixityStoreError (exit 2 before any file).
    FixityRun(const std::string& dbPath, bool strict, bool onlyNew, const std::function<bool()>& stopped);
    ~FixityRun();

    // Before the run, once the queue is complete: the recorded form of every
    // queued path, and with --only-new the files that passed as they are now.
    void Prepare(const FileQueue& queue, const std::vector<NamedPath>& named);

    std::optional<Pass> UnchangedPass(size_t index, const FileIdentity& identity) const override;

    // As each file is reported, in queue order: compares it with its last
    // check (which may fail it), and records it.
    FileFixity Review(OrderedRun::Result& result);
    // While the report waits: commits the batch in hand when it is due.
    void CommitIfDue();
    // After a run that went to its end: names on standard error each recorded
    // file below a scanned folder that is gone. With `forget` they are also
    // recorded as forgotten, so that later runs name them no more.
    void ReportMissing(const std::vector<NamedPath>& named, bool forget);
    // Files are missing and were not let go: the run fails.
    bool MissingFails() const { return missing != 0 && !m_forgot; }
    // Commits the last batch and closes the record.
    void Close();

    // The database could not be read or written during the run: told once,
    // and the record is not to be trusted for this run.
    bool Failed() const { return m_failed; }
    // What is to be told on standard error, each line once: the caller says
    // it when the terminal's status line is out of the way.
    std::string TakeNotes() { return std::exchange(m_notes, {}); }
    // The last check of each missing file, in the order they were named.
    const std::vector<CheckRecord>& Missing() const { return m_missing; }

    size_t newFiles = 0, changed = 0, missing = 0, unchanged = 0;

private:
    void Fail(const FixityStoreError& error);

    std::string m_dbPath;
    bool m_strict;
    bool m_onlyNew;
    std::unique_ptr<FixityStore> m_store;
    std::vector<std::optional<std::string>> m_recordPaths; // by queue index - 1
    std::unordered_set<std::string> m_seen;                // every queued file, recorded form
    std::vector<std::optional<CheckRecord>> m_passed;      // --only-new: by queue index - 1
    bool m_failed = false;
    std::string m_notes;
    std::vector<CheckRecord> m_missing;
    bool m_forgot = false;
};

// The second summary line: "new N, changed N, missing N, unchanged N".
std::string FixityCountsLine(const FixityRun& fixity);

// Prints the manifest of the files recorded under each path (their latest
// check that has a digest) on standard output; the exit status.
class Output;
int PrintManifest(const std::string& dbPath, const std::vector<std::string>& paths, Output& output);

#include "FixityRun.h"

#include "ConsoleOutput.h"
#include "ExitStatus.h"
#include "StopSignals.h"
#include "Version.h"
#include "fixity/Manifest.h"
#include "fixity/RecordPath.h"
#include "run/FileQueue.h"
#include "scan/FolderScan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <utility>

namespace {

FixityStore::Options StoreOptions(const std::function<bool()>& stopped)
{
    FixityStore::Options options;
    options.stopped = stopped;
    // For the tests only: a run that waits 30 s for a busy database is slow to test.
    if (const char* wait = std::getenv("VELLARK_TEST_DB_WAIT_MS"))
        options.busyTimeout = std::chrono::milliseconds(std::atoll(wait));
    return options;
}

// Whether a scan of a folder would queue the file at `relative` below it: no
// hidden folder on the way, and a FLAC name. Others were named on their own
// once, and are not missing from a scan that never looks at them.
bool ScanWouldFind(std::string_view relative)
{
    for (size_t start = 0;;) {
        const size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos)
            return IsFlacName(std::string(relative.substr(start))) != 0;
        if (slash > start && relative[start] == '.')
            return false;
        start = slash + 1;
    }
}

} // namespace

FixityRun::FixityRun(const std::string& dbPath, bool strict, bool onlyNew, const std::function<bool()>& stopped)
    : m_dbPath(dbPath)
    , m_strict(strict)
    , m_onlyNew(onlyNew)
    , m_store(std::make_unique<FixityStore>(dbPath, StoreOptions(stopped)))
{
}

FixityRun::~FixityRun() = default;

void FixityRun::Fail(const FixityStoreError& error)
{
    if (!m_failed)
        m_notes += ComplaintText("database", m_dbPath, (std::string(" ") + error.what()).c_str());
    m_failed = true;
}

void FixityRun::Prepare(const FileQueue& queue, const std::vector<NamedPath>& named)
{
    const std::vector<std::string> paths = queue.Snapshot();
    m_recordPaths.assign(paths.size(), std::nullopt);
    for (const NamedPath& name : named) {
        int error = 0;
        // Resolved once per folder; a file named on its own by its own folder.
        const std::optional<std::string> canonical
            = name.folder ? CanonicalFolder(name.path, error) : std::optional<std::string>();
        for (size_t i = name.first; i < name.end && i < paths.size(); ++i) {
            m_recordPaths[i] = name.folder
                ? (canonical ? RecordPathOfScanned(*canonical, name.path, paths[i]) : std::nullopt)
                : RecordPathOfFile(paths[i], error);
            if (m_recordPaths[i])
                m_seen.insert(*m_recordPaths[i]);
        }
    }
    if (!m_onlyNew)
        return;
    // One indexed look-up per file, before the workers start: they only read.
    m_passed.assign(paths.size(), std::nullopt);
    try {
        for (size_t i = 0; i < paths.size() && !Stopping(); ++i) {
            struct stat info { };
            if (!m_recordPaths[i] || stat(paths[i].c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
            m_passed[i] = m_store->LastPassMatching(*m_recordPaths[i], IdentityOf(info), m_strict);
        }
    } catch (const FixityStoreError& error) {
        m_passed.assign(paths.size(), std::nullopt);
        Fail(error);
    }
}

std::optional<IUnchangedFiles::Pass> FixityRun::UnchangedPass(size_t index, const FileIdentity& identity) const
{
    if (index == 0 || index > m_passed.size())
        return std::nullopt;
    // The file as opened, not only as it was before the run.
    const std::optional<CheckRecord>& pass = m_passed[index - 1];
    if (!pass || pass->identity != identity)
        return std::nullopt;
    return Pass{"OK (unchanged since " + UtcDate(pass->checkedAt) + ")", pass->sha256, pass->md5.value_or(Md5{}),
                pass->md5Verified};
}

FileFixity FixityRun::Review(OrderedRun::Result& result)
{
    const size_t place = result.index - 1;
    if (result.outcome == FileOutcome::Stopped || !result.facts.identity || place >= m_recordPaths.size()
        || !m_recordPaths[place])
        return {};
    if (result.unchanged) {
        // Passed undecoded, with the record's findings: nothing is recorded,
        // as nothing was checked.
        ++unchanged;
        return {"unchanged"};
    }
    if (m_failed)
        return {};

    CheckRecord now;
    now.path = *m_recordPaths[place];
    now.identity = *result.facts.identity;
    now.sha256 = result.facts.sha256;
    if (result.facts.md5Signature != Md5{})
        now.md5 = result.facts.md5Signature;
    now.md5Verified = result.md5Verified;
    now.strict = m_strict;
    now.checkedAt = UtcNow();
    now.version = VELLARK_VERSION;
    FileFixity fixity;
    try {
        const FileComparison comparison
            = CompareWithLast(m_store->LastRecordUnless(now.path, kChangedSinceLastCheck), now);
        switch (comparison.change) {
        case FileChange::New:
            fixity.state = "new";
            ++newFiles;
            break;
        case FileChange::Unchanged:
            fixity.state = "unchanged";
            ++unchanged;
            break;
        case FileChange::Edited:
            fixity.state = "edited";
            fixity.audio = comparison.audio;
            ++changed;
            if (comparison.audio == AudioChange::Changed)
                m_notes += ComplaintText("edited since the last check, and its audio changed:", result.path, "");
            break;
        case FileChange::ChangedBehindBack:
            fixity.state = "changed";
            ++changed;
            // A decoding error names the damage better, and stands.
            if (result.outcome == FileOutcome::Passed)
                result.Fail(kChangedSinceLastCheck);
            break;
        }
        now.passed = result.outcome == FileOutcome::Passed;
        if (!now.passed)
            now.error = result.verdict;
        m_store->Record(now);
    } catch (const FixityStoreError& error) {
        Fail(error);
    }
    return fixity;
}

void FixityRun::CommitIfDue()
{
    if (m_failed)
        return;
    try {
        m_store->CommitIfDue();
    } catch (const FixityStoreError& error) {
        Fail(error);
    }
}

void FixityRun::ReportMissing(const std::vector<NamedPath>& named, bool forget)
{
    if (m_failed)
        return;
    m_forgot = forget;
    std::unordered_set<std::string> told;
    try {
        for (const NamedPath& name : named) {
            if (!name.folder || !name.scannedToEnd)
                continue;
            int error = 0;
            const std::optional<std::string> canonical = CanonicalFolder(name.path, error);
            if (!canonical)
                continue;
            std::vector<std::string> unreadable;
            for (const std::string& folder : name.unreadable) {
                if (std::optional<std::string> recorded = RecordPathOfScanned(*canonical, name.path, folder))
                    unreadable.push_back(std::move(*recorded));
            }
            std::vector<CheckRecord> recorded = m_store->LatestUnder(*canonical);
            std::erase_if(recorded, [&](const CheckRecord& record) {
                return !ScanWouldFind(
                    std::string_view(record.path).substr(std::min(canonical->size(), record.path.size())));
            });
            std::unordered_map<std::string_view, const CheckRecord*> byPath;
            for (const CheckRecord& record : recorded)
                byPath.emplace(record.path, &record);
            for (const std::string& path : MissingFiles(recorded, m_seen, unreadable, true)) {
                if (!told.insert(path).second)
                    continue;
                ++missing;
                m_missing.push_back(*byPath.at(path));
                if (!forget) {
                    m_notes += ComplaintText("missing since the last check:", path, "");
                    continue;
                }
                // The history stays; a row says the file was let go.
                CheckRecord letGo;
                letGo.path = path;
                letGo.forgotten = true;
                letGo.strict = m_strict;
                letGo.checkedAt = UtcNow();
                letGo.version = VELLARK_VERSION;
                m_store->Record(letGo);
                m_notes += ComplaintText("missing since the last check, forgotten:", path, "");
            }
        }
    } catch (const FixityStoreError& error) {
        Fail(error);
    }
}

void FixityRun::Close()
{
    try {
        m_store->Close();
    } catch (const FixityStoreError& error) {
        Fail(error);
    }
}

std::string FixityCountsLine(const FixityRun& fixity)
{
    return "new " + std::to_string(fixity.newFiles) + ", changed " + std::to_string(fixity.changed) + ", missing "
        + std::to_string(fixity.missing) + ", unchanged " + std::to_string(fixity.unchanged);
}

int PrintManifest(const std::string& dbPath, const std::vector<std::string>& paths, Output& output)
{
    int status = kExitPassed;
    // A manifest of no record is no reason to make one.
    if (struct stat info{}; stat(dbPath.c_str(), &info) != 0) {
        Complain("database", dbPath, errno);
        return kExitUsage;
    }
    try {
        // Read beside a run that may be writing the record.
        FixityStore::Options options = StoreOptions(nullptr);
        options.readOnly = true;
        FixityStore store(dbPath, options);
        for (const std::string& path : paths) {
            int error = 0;
            struct stat info { };
            const bool folder = stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            const std::optional<std::string> recorded
                = folder ? CanonicalFolder(path, error) : RecordPathOfFile(path, error);
            if (!recorded) {
                Complain("cannot access", path, error);
                status = kExitFailed;
                continue;
            }
            for (const CheckRecord& record : store.LatestUnder(*recorded)) {
                if (record.sha256 && !record.forgotten)
                    output.Write(ManifestLine(*record.sha256, record.path));
            }
        }
        store.Close();
    } catch (const FixityStoreError& error) {
        Complain("database", dbPath, (std::string(" ") + error.what()).c_str());
        output.Close();
        return kExitUsage;
    }
    output.Close();
    return output.Error() != 0 ? output.Report() : status;
}

#include "FixityRun.h"

#include "CliOptions.h"
#include "ConsoleOutput.h"
#include "RecordOpening.h"
#include "StopSignals.h"
#include "Version.h"
#include "check/StreamCheck.h"
#include "fixity/RecordPath.h"
#include "run/FileQueue.h"
#include "run/LogEscape.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace {

std::string UserName()
{
    const uid_t uid = geteuid();
    if (const passwd* entry = getpwuid(uid); entry && entry->pw_name)
        return entry->pw_name;
    return std::to_string(uid);
}

} // namespace

std::string VerdictWithChange(const OrderedRun::Result& result, const FileFixity& fixity)
{
    if (result.outcome != FileOutcome::Passed || !fixity.change)
        return result.verdict;
    switch (*fixity.change) {
    case FileChange::New:
        return result.verdict + " (new)";
    case FileChange::Edited:
        return result.verdict + " (edited since " + UtcDate(fixity.since) + ")";
    case FileChange::Moved: {
        std::string text = result.verdict + " (moved from '";
        AppendEscapedForLog(text, fixity.movedFrom);
        return text + "')";
    }
    case FileChange::Unchanged:
    case FileChange::ChangedBehindBack:
        break;
    }
    return result.verdict;
}

FixityRun::FixityRun(const std::string& dbPath, const FixityChoices& choices, const RunOrigin& origin,
                     const std::function<bool()>& stopped)
    : m_dbPath(dbPath)
    , m_strict(choices.strict)
    , m_onlyNew(choices.onlyNew)
    , m_decodeAll(choices.decodeAll)
    , m_dueDays(choices.dueDays)
    , m_rules(CStreamCheck::RulesVersion())
    , m_store(OpenFixityStore(dbPath, RecordOptions(stopped, origin.machine.empty() ? HostName() : origin.machine)))
    , m_rootsNamed(origin.roots)
{
    RunRecord run;
    run.startedAt = UtcNow();
    run.host = HostName();
    run.machine = origin.machine.empty() ? run.host : origin.machine;
    run.share = origin.share;
    run.user = UserName();
    run.version = VELLARK_VERSION;
    run.options = origin.options;
    m_runId = m_store->BeginRun(run);
}

FixityRun::~FixityRun() = default;

void FixityRun::Fail(const FixityStoreError& error)
{
    if (!m_failed)
        m_notes += RecordComplaintText(m_dbPath, error.what());
    m_failed = true;
}

CheckRecord FixityRun::Row(std::string path) const
{
    CheckRecord row;
    row.path = std::move(path);
    row.strict = m_strict;
    row.checkedAt = UtcNow();
    row.version = VELLARK_VERSION;
    row.rules = m_rules;
    return row;
}

bool FixityRun::TakeVanishedRoots(std::vector<std::string>& paths, bool forget)
{
    const auto vanished = [&](const std::string& path) -> std::optional<std::string> {
        struct stat info { };
        if (stat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR))
            return std::nullopt;
        std::optional<std::string> recorded = RecordPathOfGone(path);
        // A name with nothing recorded below it stays a file the run cannot open.
        if (!recorded || m_store->RecordedUnder(*recorded).empty())
            return std::nullopt;
        return recorded;
    };
    try {
        std::vector<std::string> kept;
        for (std::string& path : paths) {
            if (std::optional<std::string> recorded = vanished(path))
                m_vanished.push_back({path, *recorded, true});
            else
                kept.push_back(std::move(path));
        }
        paths = std::move(kept);
        for (const std::string& root : m_rootsNamed)
            if (std::optional<std::string> recorded = vanished(root))
                m_vanished.push_back({root, *recorded, true});
    } catch (const FixityStoreError& error) {
        Fail(error);
        return true;
    }
    for (const JudgedRoot& root : m_vanished)
        Complain("cannot access", root.named, ENOENT);
    if (forget && !m_vanished.empty()) {
        Say("vellark-cli: --forget-missing forgets nothing while a folder with recorded files is gone (a disk not "
            "mounted?); name the folder it was in to let its files go\n");
        return false;
    }
    return true;
}

void FixityRun::Prepare(FileQueue& queue, const std::vector<NamedPath>& named, const std::optional<ShareChoice>& share)
{
    std::vector<std::string> paths = queue.Snapshot();
    m_recordPaths.assign(paths.size(), std::nullopt);
    std::vector<JudgedRoot> roots;
    std::vector<std::string> unreadable;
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
        if (!canonical)
            continue;
        for (const std::string& folder : name.unreadable)
            if (std::optional<std::string> recorded = RecordPathOfScanned(*canonical, name.path, folder))
                unreadable.push_back(std::move(*recorded));
        if (name.scannedToEnd)
            roots.push_back({name.path, *canonical});
    }
    for (const std::string& root : m_rootsNamed) {
        int error = 0;
        if (std::optional<std::string> canonical = CanonicalFolder(root, error))
            roots.push_back({root, *canonical});
    }
    roots.insert(roots.end(), m_vanished.begin(), m_vanished.end());
    if (share) {
        // Every file was seen; this run checks its share of them.
        std::vector<std::optional<std::string>> kept;
        for (const size_t place : KeepShare(queue, *share))
            kept.push_back(std::move(m_recordPaths[place]));
        m_recordPaths = std::move(kept);
        paths = queue.Snapshot();
    }
    try {
        for (const JudgedRoot& root : roots)
            m_store->AddRunRoot(root.recorded);
        m_gone = std::make_unique<GoneFiles>(*m_store, std::move(roots), m_seen, unreadable);
    } catch (const FixityStoreError& error) {
        Fail(error);
    }
    m_dueCount = paths.size();
    if (m_failed)
        return;
    // Indexed look-ups, one or two per file, before the workers start: they only read.
    std::vector<std::optional<FileIdentity>> identities(paths.size());
    m_proofs.assign(paths.size(), std::nullopt);
    try {
        for (size_t i = 0; i < paths.size() && !Stopping(); ++i) {
            struct stat info { };
            if (!m_recordPaths[i] || stat(paths[i].c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                continue;
            identities[i] = IdentityOf(info);
            // A proof holds for the file as it was proven: of another size or
            // time, it was edited since, and is decoded.
            std::optional<CheckRecord> proof = m_store->LastProof(*m_recordPaths[i], m_rules, m_strict);
            if (proof && proof->identity.size == identities[i]->size
                && proof->identity.mtimeNs == identities[i]->mtimeNs)
                m_proofs[i] = std::move(proof);
        }
    } catch (const FixityStoreError& error) {
        m_proofs.assign(paths.size(), std::nullopt);
        Fail(error);
        return;
    }
    if (m_dueDays)
        ChooseDue(queue, identities);
    if (!m_onlyNew)
        return;
    m_passed.assign(m_recordPaths.size(), std::nullopt);
    try {
        // With --due, a file that is due is read whatever --only-new would say.
        for (size_t i = m_dueDays ? m_dueCount : 0; i < m_recordPaths.size() && !Stopping(); ++i) {
            if (m_recordPaths[i] && identities[i])
                m_passed[i] = m_store->LastPassMatching(*m_recordPaths[i], *identities[i], m_strict);
        }
    } catch (const FixityStoreError& error) {
        m_passed.assign(m_recordPaths.size(), std::nullopt);
        Fail(error);
    }
}

void FixityRun::ChooseDue(FileQueue& queue, std::vector<std::optional<FileIdentity>>& identities)
{
    const int64_t now = UtcNow();
    const int64_t window = *m_dueDays * 86400;
    std::vector<size_t> due;
    std::vector<size_t> notDue;
    for (size_t i = 0; i < m_recordPaths.size(); ++i) {
        const bool proven = m_proofs[i] && now - m_proofs[i]->checkedAt <= window;
        (proven ? notDue : due).push_back(i);
    }
    // The longest unproven first: new and edited files, with no proof of
    // them as they are, before all others.
    std::stable_sort(due.begin(), due.end(), [&](size_t a, size_t b) {
        const int64_t provenA = m_proofs[a] ? m_proofs[a]->checkedAt : INT64_MIN;
        const int64_t provenB = m_proofs[b] ? m_proofs[b]->checkedAt : INT64_MIN;
        return provenA < provenB;
    });
    m_dueCount = due.size();
    std::vector<size_t> order = std::move(due);
    // Without --only-new the files not due are not in the run at all; they
    // were seen, so they are not missing.
    if (m_onlyNew)
        order.insert(order.end(), notDue.begin(), notDue.end());
    queue.Rearrange(order);
    const auto permute = [&](auto& values) {
        std::remove_reference_t<decltype(values)> kept;
        kept.reserve(order.size());
        for (const size_t place : order)
            kept.push_back(std::move(values[place]));
        values = std::move(kept);
    };
    permute(m_recordPaths);
    permute(m_proofs);
    permute(identities);
}

std::optional<IUnchangedFiles::Pass> FixityRun::PassByBytes(size_t index, const FileIdentity& identity) const
{
    if (m_decodeAll || index == 0 || index > m_proofs.size())
        return std::nullopt;
    // The file as opened, not only as it was before the run.
    const std::optional<CheckRecord>& proof = m_proofs[index - 1];
    if (!proof || proof->identity.size != identity.size || proof->identity.mtimeNs != identity.mtimeNs)
        return std::nullopt;
    const char* const verdict = m_strict && !proof->md5 ? "OK_UNVERIFIED" : "OK";
    return Pass{std::string(verdict) + " (bytes unchanged since " + UtcDate(proof->checkedAt) + ")", proof->sha256,
                proof->md5.value_or(Md5{}), proof->md5Verified};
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
    if (result.proof == FileProof::NotRead) {
        // Passed undecoded, with the record's findings: nothing is recorded,
        // as nothing was checked.
        ++unchanged;
        FileFixity fixity;
        fixity.change = FileChange::Unchanged;
        return fixity;
    }
    if (m_failed)
        return {};

    CheckRecord now = Row(*m_recordPaths[place]);
    now.identity = *result.facts.identity;
    now.sha256 = result.facts.sha256;
    if (result.facts.md5Signature != Md5{})
        now.md5 = result.facts.md5Signature;
    now.md5Verified = result.md5Verified;
    now.proof = result.proof == FileProof::Bytes ? CheckProof::Bytes : CheckProof::Decoded;
    // A proof by bytes carries the verdict it was proven against, in its mode.
    if (result.proof == FileProof::Bytes && m_proofs[place])
        now.strict = m_proofs[place]->strict;
    FileFixity fixity;
    try {
        const std::optional<CheckRecord> last = m_store->LastComparable(now.path);
        const FileComparison comparison = CompareWithLast(last, now);
        fixity.change = comparison.change;
        // Bytes last accepted at a path that is gone, or holds others now:
        // the file moved. Its digest was taken in the same read as its check.
        std::optional<MoveOrigins::Origin> origin;
        if ((comparison.change == FileChange::New || comparison.change == FileChange::Edited) && now.sha256 && m_gone)
            origin = m_gone->Origins().Take(now.path, *now.sha256);
        if (origin) {
            fixity.change = FileChange::Moved;
            fixity.movedFrom = origin->file->latest.path;
            now.movedFrom = fixity.movedFrom;
            ++moved;
            if (origin->gone) {
                // The old path is let go, its history kept: the new path's row
                // names it.
                CheckRecord away = Row(origin->file->latest.path);
                away.forgotten = true;
                away.change = FileChange::Moved;
                m_store->Record(away);
            }
        } else {
            switch (comparison.change) {
            case FileChange::New:
                ++newFiles;
                break;
            case FileChange::Unchanged:
                ++unchanged;
                break;
            case FileChange::Edited:
                fixity.audio = comparison.audio;
                fixity.since = last ? last->checkedAt : 0;
                ++changed;
                if (comparison.audio == AudioChange::Changed)
                    m_notes += ComplaintText("edited since the last check, and its audio changed:", result.path, "");
                break;
            case FileChange::ChangedBehindBack:
                ++changed;
                // A decoding error names the damage better, and stands.
                if (result.outcome == FileOutcome::Passed)
                    result.Fail(kChangedSinceLastCheck);
                break;
            case FileChange::Moved:
                break;
            }
        }
        now.change = fixity.change;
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

void FixityRun::ReportMissing(bool forget)
{
    if (m_failed || !m_gone)
        return;
    m_forgot = forget;
    const std::vector<GoneFiles::Missing> gone = m_gone->StillMissing();
    try {
        for (const GoneFiles::Missing& file : gone) {
            ++missing;
            m_missing.push_back(file.file->latest);
            if (!forget) {
                m_store->RecordMissing(file.file->latest.path);
                continue;
            }
            // The history stays; a row says the file was let go.
            CheckRecord letGo = Row(file.file->latest.path);
            letGo.forgotten = true;
            m_store->Record(letGo);
        }
    } catch (const FixityStoreError& error) {
        Fail(error);
    }
    m_notes += MissingNotes(*m_gone, gone, forget);
}

void FixityRun::Finish(const RunRecord::Outcome& outcome)
{
    try {
        if (!m_failed)
            m_store->EndRun(UtcNow(), outcome);
        m_store->Close();
    } catch (const FixityStoreError& error) {
        Fail(error);
        try {
            m_store->Close();
        } catch (const FixityStoreError&) {
        }
    }
}

std::string FixityCountsLine(const FixityRun& fixity)
{
    return "new " + std::to_string(fixity.newFiles) + ", changed " + std::to_string(fixity.changed) + ", moved "
        + std::to_string(fixity.moved) + ", missing " + std::to_string(fixity.missing) + ", unchanged "
        + std::to_string(fixity.unchanged);
}

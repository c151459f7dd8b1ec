#include "FixityRun.h"

#include "CliOptions.h"
#include "ConsoleOutput.h"
#include "RecordOpening.h"
#include "StopSignals.h"
#include "Version.h"
#include "check/StreamCheck.h"
#include "fixity/FixityRules.h"
#include "fixity/OpenFixityStore.h"
#include "fixity/RecordPath.h"
#include "run/FileQueue.h"
#include "run/LogEscape.h"
#include "run/ShareSplit.h"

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

// An earlier version took a change of size under a kept modification time
// for an edit and accepted the bytes: told once, as the record is brought up
// to date, ten files by name and the rest counted.
void SayEditsUnderKeptTime(const std::vector<std::string>& paths)
{
    constexpr size_t kNamed = 10;
    for (size_t i = 0; i < paths.size() && i < kNamed; ++i) {
        std::string note = "vellark-cli: an earlier version accepted a new size under a kept modification time as "
                           "an edit; its bytes may be damage, compare them with a good copy: '";
        AppendShownPath(note, paths[i]);
        Say(note + "'\n");
    }
    if (paths.size() > kNamed)
        Say("vellark-cli: and " + std::to_string(paths.size() - kNamed) + " more files so accepted\n");
}

} // namespace

std::string VerdictWithChange(const OrderedRun::Result& result, const FileFixity& fixity)
{
    if (result.outcome != FileOutcome::Passed) {
        // A decoding error does not say that the file passed before and its
        // bytes changed without its time: the record does.
        if (result.outcome == FileOutcome::Failed && fixity.change == FileChange::ChangedBehindBack && fixity.acceptedAt
            && result.verdict != kChangedSinceLastCheck)
            return result.verdict + " (changed since it passed on " + UtcDate(*fixity.acceptedAt) + ")";
        return result.verdict;
    }
    // A pass that rests on an earlier check says which.
    if (result.proof == FileProof::NotRead)
        return result.verdict + " (unchanged since " + UtcDate(result.provenAt) + ")";
    if (result.proof == FileProof::Bytes)
        return result.verdict + " (bytes unchanged since " + UtcDate(result.provenAt) + ")";
    if (!fixity.change)
        return result.verdict;
    switch (*fixity.change) {
    case FileChange::New:
        return result.verdict + " (new)";
    case FileChange::Edited:
        return result.verdict + " (edited since " + UtcDate(fixity.since) + ")";
    case FileChange::Moved: {
        std::string text = result.verdict + " (moved from '";
        AppendShownPath(text, fixity.movedFrom);
        return text + "')";
    }
    case FileChange::Unchanged:
        if (fixity.restored && fixity.acceptedAt)
            return result.verdict + " (restored to the bytes accepted on " + UtcDate(*fixity.acceptedAt) + ")";
        if (fixity.touched)
            return result.verdict + " (time changed since " + UtcDate(fixity.since) + ", bytes as accepted)";
        break;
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
    RunRecord run = RunOfThisHost(origin.machine, origin.options);
    run.share = origin.share;
    if (!run.share.empty())
        run.shareRule = kShareRule;
    // In a record many hosts share, a machine name is one host's: a name
    // typed wrong, or another host's, must not mix two machines' files. A
    // host replaced takes its name over on purpose, and the run says so.
    if (const std::optional<std::string> other = OtherHostOfMachine(*m_store, dbPath, run.machine, run.hostId)) {
        if (!origin.takeOver)
            throw FixityStoreError(FixityStoreError::Kind::Failed,
                                   MachineOfAnotherHost(run.machine, *other)
                                       + ": name this host's own machine with --machine, or take the name over "
                                         "with --take-over (a host replaced)");
        run.tookOverFrom = *other;
    }
    m_runId = m_store->BeginRun(run);
    m_store->ReadRestores([&](const RestoreRecord& restore) {
        if (restore.outcome == "restored")
            m_restoredBy[restore.path] = restore.runId;
    });
    SayEditsUnderKeptTime(m_store->EditsAdoptedUnderKeptTime());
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
        if (!recorded)
            return std::nullopt;
        // A name with nothing recorded below it stays a file the run cannot open.
        bool any = false;
        m_store->ReadStatesUnder(*recorded, [&](const FileState&) { any = true; });
        if (!any)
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
            "mounted?); --let-go DIR lets a folder's files go on purpose\n");
        return false;
    }
    return true;
}

void FixityRun::Prepare(FileQueue& queue, const std::vector<NamedPath>& named, const std::optional<ShareChoice>& share)
{
    std::vector<std::string> paths = queue.Snapshot();
    m_files.assign(paths.size(), QueuedFile{});
    std::vector<JudgedRoot> roots;
    std::vector<std::string> unreadable;
    for (const NamedPath& name : named) {
        int error = 0;
        // Resolved once per folder; a file named on its own by its own folder.
        const std::optional<std::string> canonical
            = name.folder ? CanonicalFolder(name.path, error) : std::optional<std::string>();
        for (size_t i = name.first; i < name.end && i < paths.size(); ++i) {
            std::optional<std::string>& recorded = m_files[i].recordPath;
            recorded = name.folder ? (canonical ? RecordPathOfScanned(*canonical, name.path, paths[i]) : std::nullopt)
                                   : RecordPathOfFile(paths[i], error);
            if (recorded)
                m_seen.insert(*recorded);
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
        std::vector<QueuedFile> kept;
        for (const size_t place : KeepShare(queue, *share))
            kept.push_back(std::move(m_files[place]));
        m_files = std::move(kept);
        paths = queue.Snapshot();
    }
    try {
        for (const JudgedRoot& root : roots)
            m_store->AddRunRoot(root.recorded);
        // One pass over the states below each judged folder serves the moves,
        // the missing files and every queued file below it.
        m_gone = std::make_unique<GoneFiles>(*m_store, std::move(roots), m_seen, unreadable);
    } catch (const FixityStoreError& error) {
        Fail(error);
    }
    m_dueCount = paths.size();
    if (m_failed)
        return;
    ReadStates(paths);
    if (m_failed)
        return;
    if (m_dueDays)
        ChooseDue(queue);
    // With --due, a file that is due is read whatever --only-new would say.
    for (size_t i = m_dueDays ? m_dueCount : 0; i < m_files.size() && m_onlyNew; ++i)
        m_files[i].mayPassUnread = true;
}

void FixityRun::ReadStates(const std::vector<std::string>& paths)
{
    try {
        for (size_t i = 0; i < paths.size() && !Stopping(); ++i) {
            QueuedFile& file = m_files[i];
            if (!file.recordPath)
                continue;
            file.state = m_gone ? m_gone->Find(*file.recordPath) : nullptr;
            if (!file.state) {
                // Below no judged folder: a file named on its own.
                if (std::optional<FileState> state = m_store->State(*file.recordPath))
                    file.state = &m_statesApart.emplace_back(std::move(*state));
            }
            const std::optional<CheckRecord> proof
                = file.state ? ProofUnder(*file.state, m_rules, m_strict) : std::nullopt;
            file.proven = proof.has_value();
            // A proof holds for the file as it was proven: of another size or
            // time, it was edited since, and is decoded. The file as opened
            // decides that at its turn; only --due, which orders the files by
            // their proofs, needs to know it now.
            if (!m_dueDays || !proof)
                continue;
            struct stat info { };
            file.proven = stat(paths[i].c_str(), &info) == 0 && S_ISREG(info.st_mode)
                && proof->identity.size == static_cast<int64_t>(info.st_size)
                && proof->identity.mtimeNs == IdentityOf(info).mtimeNs;
        }
    } catch (const FixityStoreError& error) {
        for (QueuedFile& file : m_files)
            file.proven = false;
        Fail(error);
    }
}

void FixityRun::ChooseDue(FileQueue& queue)
{
    const int64_t now = UtcNow();
    const int64_t window = *m_dueDays * 86400;
    const auto provenAt = [&](size_t i) -> std::optional<int64_t> {
        if (!m_files[i].proven)
            return std::nullopt;
        return m_files[i].state->latest.checkedAt;
    };
    std::vector<size_t> due;
    std::vector<size_t> notDue;
    for (size_t i = 0; i < m_files.size(); ++i) {
        const std::optional<int64_t> proven = provenAt(i);
        (proven && now - *proven <= window ? notDue : due).push_back(i);
    }
    // The longest unproven first: new and edited files, with no proof of
    // them as they are, before all others.
    std::stable_sort(due.begin(), due.end(), [&](size_t a, size_t b) {
        return provenAt(a).value_or(INT64_MIN) < provenAt(b).value_or(INT64_MIN);
    });
    m_dueCount = due.size();
    std::vector<size_t> order = std::move(due);
    // Without --only-new the files not due are not in the run at all; they
    // were seen, so they are not missing.
    if (m_onlyNew)
        order.insert(order.end(), notDue.begin(), notDue.end());
    queue.Rearrange(order);
    std::vector<QueuedFile> kept;
    kept.reserve(order.size());
    for (const size_t place : order)
        kept.push_back(std::move(m_files[place]));
    m_files = std::move(kept);
}

std::optional<IUnchangedFiles::Pass> FixityRun::PassByBytes(size_t index, const FileIdentity& identity) const
{
    if (m_decodeAll || index == 0 || index > m_files.size())
        return std::nullopt;
    // The file as opened, not only as it was before the run.
    const QueuedFile& file = m_files[index - 1];
    if (!file.proven)
        return std::nullopt;
    const CheckRecord& proof = file.state->latest;
    if (proof.identity.size != identity.size || proof.identity.mtimeNs != identity.mtimeNs)
        return std::nullopt;
    const char* const verdict = m_strict && !proof.md5 ? "OK_UNVERIFIED" : "OK";
    return Pass{verdict, proof.checkedAt, proof.sha256, proof.md5.value_or(Md5{}), proof.md5Verified};
}

std::optional<IUnchangedFiles::Pass> FixityRun::UnchangedPass(size_t index, const FileIdentity& identity) const
{
    if (index == 0 || index > m_files.size())
        return std::nullopt;
    // The file as opened, not only as it was before the run.
    const QueuedFile& file = m_files[index - 1];
    if (!file.mayPassUnread || !file.state)
        return std::nullopt;
    const std::optional<CheckSnapshot> pass = UndisputedPass(*file.state, identity, m_strict);
    if (!pass)
        return std::nullopt;
    return Pass{"OK", pass->checkedAt, pass->sha256, pass->md5.value_or(Md5{}), pass->md5Verified};
}

FileFixity FixityRun::Review(OrderedRun::Result& result)
{
    const size_t place = result.index - 1;
    if (result.outcome == FileOutcome::Stopped || !result.facts.identity || place >= m_files.size()
        || !m_files[place].recordPath)
        return {};
    const QueuedFile& file = m_files[place];
    const std::optional<FileState> before = file.state ? std::optional<FileState>(*file.state) : std::nullopt;
    if (result.proof == FileProof::NotRead) {
        // Passed undecoded, with the record's findings: nothing is recorded,
        // as nothing was checked.
        ++unchanged;
        FileFixity fixity;
        fixity.change = FileChange::Unchanged;
        return fixity;
    }
    // Two reads of the file that disagree tell of the disk, the cable or the
    // memory, not of the file: nothing is recorded, so the file is neither a
    // damaged copy nor a good one, and stays unproven until a later check.
    if (m_failed || result.facts.unstableRead)
        return {};

    CheckRecord now = Row(*file.recordPath);
    now.identity = *result.facts.identity;
    now.sha256 = result.facts.sha256;
    if (result.facts.md5Signature != Md5{})
        now.md5 = result.facts.md5Signature;
    now.md5Verified = result.md5Verified;
    now.proof = result.proof == FileProof::Bytes ? CheckProof::Bytes : CheckProof::Decoded;
    // A proof by bytes carries the verdict it was proven against, in its mode.
    if (result.proof == FileProof::Bytes && file.proven)
        now.strict = file.state->latest.strict;
    FileFixity fixity;
    try {
        const Weighing weighing = Weigh(before, now);
        const std::optional<CheckRecord>& last = weighing.last;
        const FileComparison& comparison = weighing.comparison;
        fixity.restored = weighing.restored;
        if (const auto restore = m_restoredBy.find(now.path); before && restore != m_restoredBy.end()
            && restore->second > before->latest.runId && comparison.change == FileChange::Unchanged
            && HoldsAcceptedBytes(*before, now.sha256))
            fixity.restored = true;
        fixity.change = comparison.change;
        fixity.touched = comparison.touched;
        if (before && before->accepted && !LetGo(*before))
            fixity.acceptedAt = before->accepted->checkedAt;
        if (comparison.touched)
            fixity.since = last ? last->checkedAt : 0;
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
                m_store->Save(Advance(*origin->file, away), EntryOf(away));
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
                ++edited;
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
        m_store->Save(Advance(before, now), EntryOf(now));
    } catch (const FixityStoreError& error) {
        Fail(error);
    }
    return fixity;
}

std::optional<std::pair<int64_t, std::string>> FixityRun::OldestProof() const
{
    return ::OldestProof(*m_store);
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
    const std::string emptied = EmptiedRootNotes(*m_gone);
    m_notes += emptied;
    if (forget && !emptied.empty()) {
        // An unmounted disk must not erase a record, whether its mount point
        // is gone or left as an empty folder.
        m_notes += "vellark-cli: --forget-missing forgets nothing while a folder holds none of its recorded files; "
                   "--let-go DIR lets a folder's files go on purpose\n";
        m_forgetRefused = true;
        forget = false;
    }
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
            m_store->Save(Advance(*file.file, letGo), EntryOf(letGo));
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
    return "new " + std::to_string(fixity.newFiles) + ", edited " + std::to_string(fixity.edited) + ", changed "
        + std::to_string(fixity.changed) + ", moved " + std::to_string(fixity.moved) + ", missing "
        + std::to_string(fixity.missing) + ", unchanged " + std::to_string(fixity.unchanged);
}

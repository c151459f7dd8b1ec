#include "fixity/ArchiveReport.h"

#include "cli/ExitStatus.h"
#include "fixity/FixityRules.h"
#include "fixity/OpenFixityStore.h"
#include "fixity/RecordPath.h"
#include "run/LogEscape.h"
#include "run/ShareSplit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

// The bytes of every path and error text, in blocks that never move: the
// copies point into them, and a million paths are not a million strings.
struct ArchiveReport::Arena {
    static constexpr size_t kBlock = 1 << 22;
    std::vector<std::unique_ptr<char[]>> blocks, own;
    size_t used = kBlock;
    std::unordered_set<std::string> texts; // error texts: few, each kept once

    std::string_view Keep(std::string_view bytes)
    {
        if (bytes.size() > kBlock / 4) { // a long path gets a block of its own, apart from the one being filled
            own.push_back(std::make_unique<char[]>(bytes.size()));
            std::memcpy(own.back().get(), bytes.data(), bytes.size());
            return {own.back().get(), bytes.size()};
        }
        if (blocks.empty() || used + bytes.size() > kBlock) {
            blocks.push_back(std::make_unique<char[]>(kBlock));
            used = 0;
        }
        char* at = blocks.back().get() + used;
        std::memcpy(at, bytes.data(), bytes.size());
        used += bytes.size();
        return {at, bytes.size()};
    }

    std::string_view Text(std::string_view text)
    {
        if (text.empty())
            return {};
        return *texts.emplace(text).first;
    }
};

std::string_view CopyStateWord(CopyState state)
{
    switch (state) {
    case CopyState::Good:
        return "good";
    case CopyState::Failed:
        return "failed";
    case CopyState::Changed:
        return "changed";
    case CopyState::Missing:
        return "missing";
    }
    return "good";
}

namespace {

// A name from a record (a machine's, a host's, another record's) as the notes
// show a path: a record from elsewhere may hold any bytes.
std::string Shown(std::string_view name)
{
    std::string text;
    AppendShownPath(text, name);
    return text;
}

std::string MachineOf(const RunRecord& run)
{
    return run.machine.empty() ? run.host : run.machine;
}

// Later start, then later id: the latest run.
bool Later(const RunRecord& a, const RunRecord& b)
{
    return a.startedAt != b.startedAt ? a.startedAt > b.startedAt : a.id > b.id;
}

bool Finished(const RunRecord& run)
{
    return run.endedAt && run.outcome && !run.outcome->stopped && run.outcome->exitStatus != kExitTrouble;
}

std::optional<std::pair<unsigned, unsigned>> ShareOf(const std::string& text)
{
    unsigned k = 0, n = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%u/%u%c", &k, &n, &end) != 2 || k == 0 || k > n)
        return std::nullopt;
    return std::make_pair(k, n);
}

// Whether a machine still checks a file its latest run did not check: the file
// must lie in that run's share and below one of its roots. A file last checked
// under the share the machine checks now kept it, as the split is stable;
// otherwise its share is dealt again from its recorded path.
bool StillChecked(std::string_view path, const RunRecord* checkedBy, const RunRecord& latest)
{
    if (!latest.roots.empty() && std::none_of(latest.roots.begin(), latest.roots.end(), [&](const std::string& root) {
            return IsUnder(path, root);
        }))
        return false;
    const auto share = ShareOf(latest.share);
    if (!share || (checkedBy && checkedBy->share == latest.share))
        return true;
    return ShareOfPath(path, share->second) == share->first;
}

// The rule a run of a share split its tree by. 1.7.0 dealt by the hash its
// successors name, before runs kept the rule's name; earlier versions dealt
// the largest file first, a rule of no name.
std::string SplitRule(const RunRecord& run)
{
    if (!run.shareRule.empty())
        return run.shareRule;
    return run.version == "1.7.0" ? kShareRule : "";
}

} // namespace

ArchiveReport::ArchiveReport(const std::vector<std::string>& records, std::optional<int64_t> dueDays, int64_t now)
    : m_arena(std::make_unique<Arena>())
    , m_records(records)
    , m_dueCounted(dueDays.has_value())
{
    std::set<std::pair<dev_t, ino_t>> opened;
    std::set<std::string> servers;
    for (size_t i = 0; i < records.size(); ++i) {
        struct stat info { };
        if (IsServerRecord(records[i])) {
            if (!servers.insert(records[i]).second)
                throw ReportError(records[i], "is given twice");
        } else if (stat(records[i].c_str(), &info) != 0) {
            throw ReportError(records[i], std::string(": ") + std::strerror(errno));
        } else if (!opened.insert({info.st_dev, info.st_ino}).second) {
            throw ReportError(records[i], "is given twice");
        }
        Read(records[i], i, dueDays, now);
    }
    Settle(dueDays, now);
}

ArchiveReport::~ArchiveReport() = default;

void ArchiveReport::Read(const std::string& record, size_t recordIndex, std::optional<int64_t> dueDays, int64_t now)
{
    try {
        FixityStore::Options options;
        options.readOnly = true;
        options.busyTimeout = std::chrono::seconds(5);
        const std::unique_ptr<FixityStore> opened = OpenFixityStore(record, options);
        FixityStore& store = *opened;
        // Each record's name without its password before it is joined to
        // another's: stripped together, only the first would be.
        const std::string shown = WithoutPassword(record);
        // An older copy of a record, or one server named two ways, is one
        // source: read twice, every copy would count twice.
        if (const std::string identity = store.Identity(); !identity.empty()) {
            const auto [first, added] = m_identities.emplace(identity, shown);
            if (!added)
                throw ReportError(record,
                                  "is the same record as '" + Shown(first->second)
                                      + "' (one identity): a copy of it, or one record named two ways; "
                                        "give it once");
        }

        // The machines of this record, by run; a name another record gives to
        // another host is refused rather than mixed.
        std::vector<RunRecord> runs = store.Runs();
        std::unordered_map<int64_t, uint32_t> machineOfRun;
        const auto machineNamed = [&](const std::string& name, const std::string& host) -> uint32_t {
            for (uint32_t m = 0; m < m_machines.size(); ++m) {
                ReportMachine& machine = m_machines[m];
                if (machine.name != name)
                    continue;
                if (machine.host != host && !machine.host.empty() && !host.empty()
                    && m_machineRecords[m].first != recordIndex)
                    throw ReportError(record,
                                      "names machine '" + Shown(name) + "' for host '" + Shown(host) + "', which '"
                                          + Shown(machine.record) + "' names for host '" + Shown(machine.host)
                                          + "': give the machines names of their own (--machine)");
                if (m_machineRecords[m].last != recordIndex) {
                    machine.record += ", " + shown;
                    m_machineRecords[m].last = recordIndex;
                }
                return m;
            }
            m_machines.push_back({name, host, shown, std::nullopt, 0, 0, 0, 0, std::nullopt, nullptr});
            m_machineRecords.push_back({recordIndex, recordIndex});
            return static_cast<uint32_t>(m_machines.size() - 1);
        };
        const RunRecord* latest = nullptr;
        std::unordered_map<int64_t, const RunRecord*> runById;
        std::unordered_map<uint32_t, const RunRecord*> latestOfMachine; // in this record
        for (const RunRecord& run : runs) {
            runById.emplace(run.id, &run);
            const uint32_t m = machineNamed(MachineOf(run), run.host);
            machineOfRun.emplace(run.id, m);
            // A run that restored files or let them go checked none: it is
            // no machine's last run or round, and its roots are not all the
            // machine's copies lie below.
            if (!run.kind.empty())
                continue;
            std::optional<RunRecord>& last = m_machines[m].lastRun;
            if (!last || Later(run, *last))
                last = run;
            std::optional<RunRecord>& finished = m_machines[m].lastFinished;
            if (Finished(run) && (!finished || Later(run, *finished)))
                finished = run;
            if (!latest || Later(run, *latest))
                latest = &run;
            if (const RunRecord*& ofMachine = latestOfMachine[m]; !ofMachine || Later(run, *ofMachine))
                ofMachine = &run;
            if (!run.share.empty())
                m_shareRuns.push_back(run);
        }
        // Checks of no known run (records older than runs) are the record's
        // latest machine's, or the record's own when it never kept a run.
        const uint32_t fallback = latest ? machineOfRun.at(latest->id) : machineNamed(shown, "");

        // One pass over the states: each path's latest check, and the bytes
        // it last had accepted. A record many machines share holds each
        // machine's paths apart.
        struct State {
            uint32_t copy; // index into m_copies
            int64_t runId;
            bool forgotten; // let go, or no longer one the machine checks
        };
        using Key = std::pair<uint32_t, std::string_view>;
        struct KeyHash {
            size_t operator()(const Key& key) const
            {
                return std::hash<std::string_view>()(key.second) * 31 + key.first;
            }
        };
        std::unordered_map<Key, State, KeyHash> byPath;
        const auto machineOf = [&](int64_t runId) {
            const auto run = machineOfRun.find(runId);
            return run != machineOfRun.end() ? run->second : fallback;
        };
        const size_t firstCopy = m_copies.size();
        store.ReadEveryState([&](const FileState& file) {
            const CheckRecord& latest = file.latest;
            const uint32_t machine = machineOf(latest.runId);
            const std::string_view path = m_arena->Keep(latest.path);
            ReportCopy copy{path,         {},
                            std::nullopt, 0,
                            machine,      CopyState::Good,
                            latest.md5,   latest.passed && latest.md5Verified};
            // Let go: the bytes it had are no longer a copy of anything.
            if (!LetGo(file) && file.accepted) {
                copy.content = file.accepted->sha256;
                copy.lastPass = file.accepted->checkedAt;
            }
            if (!latest.passed && !latest.forgotten) {
                copy.state = latest.change == FileChange::ChangedBehindBack ? CopyState::Changed : CopyState::Failed;
                copy.error = m_arena->Text(latest.error);
            }
            m_copies.push_back(copy);
            // A file the machine dealt to another share, or whose folder it no
            // longer names, is no copy of its: it may rot there unseen.
            bool dropped = false;
            if (const auto last = latestOfMachine.find(machine);
                last != latestOfMachine.end() && last->second->id != latest.runId) {
                const auto by = runById.find(latest.runId);
                dropped = !StillChecked(latest.path, by != runById.end() ? by->second : nullptr, *last->second);
            }
            byPath.emplace(Key{machine, path},
                           State{static_cast<uint32_t>(m_copies.size() - 1), latest.runId, LetGo(file) || dropped});
        });
        // Found missing after its latest check: missing, until found again.
        store.ReadMissing([&](int64_t runId, std::string_view path) {
            const auto found = byPath.find(Key{machineOf(runId), path});
            if (found != byPath.end() && !found->second.forgotten && runId > found->second.runId)
                m_copies[found->second.copy].state = CopyState::Missing;
        });
        store.Close();

        // Paths let go, or no longer checked, are no copies.
        size_t kept = firstCopy;
        std::vector<bool> forgotten(m_copies.size() - firstCopy, false);
        for (const auto& [path, state] : byPath)
            forgotten[state.copy - firstCopy] = state.forgotten;
        for (size_t i = firstCopy; i < m_copies.size(); ++i)
            if (!forgotten[i - firstCopy])
                m_copies[kept++] = m_copies[i];
        m_copies.resize(kept);
        for (size_t i = firstCopy; i < m_copies.size(); ++i) {
            const ReportCopy& copy = m_copies[i];
            ReportMachine& machine = m_machines[copy.machine];
            ++machine.files;
            machine.failed += copy.state == CopyState::Failed || copy.state == CopyState::Changed;
            machine.missing += copy.state == CopyState::Missing;
            if (dueDays && copy.state != CopyState::Missing
                && (copy.lastPass == 0 || now - copy.lastPass > *dueDays * 86400))
                ++machine.due;
        }
    } catch (const FixityStoreError& error) {
        throw ReportError(record, error.what());
    }
}

void ArchiveReport::Settle(std::optional<int64_t> dueDays, int64_t now)
{
    // The machines by name, whatever order their records' runs came in: the
    // same report of the same machines on SQLite or on a server.
    std::vector<uint32_t> order(m_machines.size());
    for (uint32_t m = 0; m < order.size(); ++m)
        order[m] = m;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return m_machines[a].name < m_machines[b].name; });
    std::vector<uint32_t> placeOf(order.size());
    std::vector<ReportMachine> machines;
    std::vector<NamedIn> records;
    for (uint32_t place = 0; place < order.size(); ++place) {
        placeOf[order[place]] = place;
        machines.push_back(std::move(m_machines[order[place]]));
        records.push_back(m_machineRecords[order[place]]);
    }
    m_machines = std::move(machines);
    m_machineRecords = std::move(records);
    for (ReportCopy& copy : m_copies)
        copy.machine = placeOf[copy.machine];

    FindUnfinishedShares();
    // A machine that keeps no round proves nothing it holds, whatever its
    // copies last showed.
    for (ReportMachine& machine : m_machines) {
        if (!machine.silence && dueDays
            && (!machine.lastFinished || now - *machine.lastFinished->endedAt > *dueDays * 86400))
            machine.silence = "no finished run within the --due days";
        silentMachines += machine.silence != nullptr;
    }

    // By content, unknown first; then by machine name and path bytes.
    std::sort(m_copies.begin(), m_copies.end(), [&](const ReportCopy& a, const ReportCopy& b) {
        if (a.content != b.content)
            return a.content < b.content; // none sorts first
        if (a.machine != b.machine) {
            const std::string& nameA = m_machines[a.machine].name;
            const std::string& nameB = m_machines[b.machine].name;
            if (nameA != nameB)
                return nameA < nameB;
        }
        return a.path < b.path;
    });
    m_goodCopy.assign(m_copies.size(), UINT32_MAX);
    for (size_t first = 0; first < m_copies.size();) {
        size_t end = first + 1;
        while (end < m_copies.size() && m_copies[end].content == m_copies[first].content)
            ++end;
        const bool known = m_copies[first].content.has_value();
        uint32_t source = UINT32_MAX;
        for (size_t i = first; i < end && known; ++i)
            if (!m_copies[i].Bad()) {
                source = static_cast<uint32_t>(i);
                break;
            }
        contents += known;
        for (size_t i = first; i < end; ++i) {
            const ReportCopy& copy = m_copies[i];
            switch (copy.state) {
            case CopyState::Good:
                ++good;
                break;
            case CopyState::Failed:
                ++failed;
                break;
            case CopyState::Changed:
                ++changed;
                break;
            case CopyState::Missing:
                ++missing;
                break;
            }
            unproven += m_machines[copy.machine].silence != nullptr;
            if (copy.Bad()) {
                m_goodCopy[i] = source;
                withoutGoodCopy += source == UINT32_MAX;
            }
        }
        first = end;
    }

    // A file damaged before its first check has no accepted bytes, but its
    // stream may still state the MD5 of its audio, which a good copy's
    // decoding proved.
    m_sameAudio.assign(m_copies.size(), UINT32_MAX);
    std::map<Md5, uint32_t> provenAudio;
    for (size_t i = 0; i < m_copies.size(); ++i)
        if (!m_copies[i].Bad() && m_copies[i].content && m_copies[i].md5 && m_copies[i].md5Verified)
            provenAudio.emplace(*m_copies[i].md5, static_cast<uint32_t>(i));
    for (size_t i = 0; i < m_copies.size(); ++i)
        if (m_copies[i].Bad() && !m_copies[i].content && m_copies[i].md5)
            if (const auto found = provenAudio.find(*m_copies[i].md5); found != provenAudio.end())
                m_sameAudio[i] = found->second;
}

bool ArchiveReport::SkippedARound(const RunRecord& last, unsigned count) const
{
    // Another share ran twice since this one's last run began, the second time
    // after it ended: a round passed without it. Rounds run side by side or one
    // share after another; a share that runs last in its round is seen to have
    // skipped one only when the next round has begun.
    std::map<unsigned, std::pair<size_t, bool>> since; // by share: runs begun since, one after its end
    const unsigned own = ShareOf(last.share)->first;
    for (const RunRecord& run : m_shareRuns) {
        const auto share = ShareOf(run.share);
        if (!share || share->second != count || share->first == own || run.startedAt < last.startedAt)
            continue;
        std::pair<size_t, bool>& other = since[share->first];
        ++other.first;
        other.second = other.second || run.startedAt > *last.endedAt;
    }
    return std::any_of(since.begin(), since.end(),
                       [](const auto& other) { return other.second.first >= 2 && other.second.second; });
}

void ArchiveReport::FindUnfinishedShares()
{
    // The newest split: its shares whose latest run did not finish, or
    // finished before the split's newest run began.
    const RunRecord* newest = nullptr;
    for (const RunRecord& run : m_shareRuns)
        if (ShareOf(run.share) && (!newest || Later(run, *newest)))
            newest = &run;
    if (!newest)
        return;
    const unsigned count = ShareOf(newest->share)->second;
    std::map<unsigned, const RunRecord*> latest;
    for (const RunRecord& run : m_shareRuns) {
        const auto share = ShareOf(run.share);
        if (!share || share->second != count)
            continue;
        const RunRecord*& last = latest[share->first];
        if (!last || Later(run, *last))
            last = &run;
    }
    for (unsigned k = 1; k <= count; ++k) {
        const std::string share = std::to_string(k) + "/" + std::to_string(count);
        const auto found = latest.find(k);
        if (found == latest.end()) {
            m_unfinished.push_back({share, "no run", std::nullopt});
            continue;
        }
        const RunRecord& run = *found->second;
        // Shares dealt by two rules leave some files in none and some in two.
        const char* state = !run.endedAt || !run.outcome ? "did not end"
            : run.outcome->stopped                       ? "stopped"
            : run.outcome->exitStatus == kExitTrouble    ? "ended in error"
            : SplitRule(run) != SplitRule(*newest)       ? "split by another rule than the newest run"
                                                         : nullptr;
        if (!state && SkippedARound(run, count)) {
            state = "skipped the newest round";
            for (ReportMachine& machine : m_machines)
                if (machine.name == MachineOf(run))
                    machine.silence = state;
        }
        if (state)
            m_unfinished.push_back({share, state, run});
    }
}

const ReportCopy* ArchiveReport::SameAudioFor(const ReportCopy& copy) const
{
    const size_t index = static_cast<size_t>(&copy - m_copies.data());
    if (index >= m_sameAudio.size() || m_sameAudio[index] == UINT32_MAX)
        return nullptr;
    return &m_copies[m_sameAudio[index]];
}

const ReportCopy* ArchiveReport::GoodCopyFor(const ReportCopy& copy) const
{
    const size_t index = static_cast<size_t>(&copy - m_copies.data());
    if (index >= m_goodCopy.size() || m_goodCopy[index] == UINT32_MAX)
        return nullptr;
    return &m_copies[m_goodCopy[index]];
}

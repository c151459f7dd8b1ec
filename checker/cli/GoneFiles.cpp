/*
 * Works out, for one run, which recorded files below the judged roots the run no longer found, and
 * how standard error should tell of them. The constructor reads each root's recorded states once
 * and keeps each path only under the first root that holds it. It indexes those states by path and
 * works out each root's gone list. It also hands every recorded file, with whether it is gone, to
 * `m_origins`, which later decides which gone files a move took. `StillMissing`, `EmptiedRoots`
 * and `OnAnotherDevice` then read these per-root lists, whose indexes match `m_roots`, and the two
 * free functions turn their answers into notes.
 */
#include "GoneFiles.h"

#include "ConsoleOutput.h"
#include "fixity/FixityRules.h"
#include "fixity/FixityStore.h"
#include "fixity/RecordPath.h"
#include "run/LogEscape.h"
#include "scan/FolderScan.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

// A file still there whose size or modification time is not what was last
// recorded holds other bytes than those accepted: a swap's other half.
bool HoldsOtherBytes(const RecordedFile& file)
{
    struct stat info { };
    // A file that can no longer be stat'ed counts as holding other bytes too.
    if (stat(file.latest.path.c_str(), &info) != 0)
        return true;
    const FileIdentity now = IdentityOf(info);
    return now.size != file.latest.identity.size || now.mtimeNs != file.latest.identity.mtimeNs;
}

// More of a gone folder's files than this are told as their number.
constexpr size_t kNamedOneByOne = 10;

} // namespace

GoneFiles::GoneFiles(const FixityStore& store, std::vector<JudgedRoot> roots,
                     const std::unordered_set<std::string>& seen, const std::vector<std::string>& unreadable)
    : m_roots(std::move(roots))
    , m_origins(HoldsOtherBytes)
{
    // One list of recorded files per root, in the same order as `m_roots`.
    m_recorded.reserve(m_roots.size());
    for (const JudgedRoot& root : m_roots) {
        std::vector<RecordedFile> recorded;
        store.ReadStatesUnder(root.recorded, [&](FileState& file) {
            const std::string& path = file.latest.path;
            // The part of the path past the root's own length is what a scan of the root would
            // see; `min` keeps `substr` from throwing for a path shorter than the root.
            const std::string_view relative
                = std::string_view(path).substr(std::min(root.recorded.size(), path.size()));
            // Each recorded file under one root only: the first that holds it.
            if (ScanWouldQueue(relative) && !m_byPath.contains(path))
                recorded.push_back(std::move(file));
        });
        // Indexed once the root's list is whole, so that the views stay put.
        for (const RecordedFile& file : m_recorded.emplace_back(std::move(recorded)))
            m_byPath.emplace(file.latest.path, &file);
    }
    for (const std::vector<RecordedFile>& recorded : m_recorded) {
        // Gone is judged per root against everything the run queued and the folders it could not
        // read.
        std::vector<const RecordedFile*> gone = MissingFiles(recorded, seen, unreadable, true);
        // A set of the gone pointers, so each recorded file's gone flag below is a lookup rather
        // than a scan of `gone`.
        const std::unordered_set<const RecordedFile*> isGone(gone.begin(), gone.end());
        for (const RecordedFile& file : recorded)
            m_origins.Add(file, isGone.contains(&file));
        m_gone.push_back(std::move(gone));
    }
}

// `m_byPath` is keyed by views into the stored paths, so the view is looked up directly; the
// pointer points into `m_recorded` and lives as long as this object.
const FileState* GoneFiles::Find(std::string_view path) const
{
    const auto found = m_byPath.find(path);
    return found != m_byPath.end() ? found->second : nullptr;
}

std::vector<GoneFiles::Missing> GoneFiles::StillMissing() const
{
    std::vector<Missing> missing;
    // Roots in order, and within each the order `MissingFiles` gave, so one root's files stay
    // together for `MissingNotes`.
    for (size_t root = 0; root < m_gone.size(); ++root)
        for (const RecordedFile* file : m_gone[root])
            if (!m_origins.Taken(*file))
                missing.push_back({file, root});
    return missing;
}

std::vector<size_t> GoneFiles::EmptiedRoots() const
{
    std::vector<size_t> emptied;
    for (size_t root = 0; root < m_roots.size(); ++root) {
        // A vanished root is told as gone, not as emptied, and a root that lost nothing cannot be
        // empty.
        if (m_roots[root].vanished || m_gone[root].empty())
            continue;
        // Only files not let go count: a root with 5 recorded files, 1 of them let go, has 4 kept,
        // and is emptied when 4 are gone and no move took any.
        const size_t kept = static_cast<size_t>(std::count_if(m_recorded[root].begin(), m_recorded[root].end(),
                                                              [](const RecordedFile& file) { return !LetGo(file); }));
        const bool anyMoved = std::any_of(m_gone[root].begin(), m_gone[root].end(),
                                          [&](const RecordedFile* file) { return m_origins.Taken(*file); });
        if (m_gone[root].size() == kept && !anyMoved)
            emptied.push_back(root);
    }
    return emptied;
}

bool GoneFiles::OnAnotherDevice(size_t root) const
{
    struct stat info { };
    // No gone file means no device to compare with, and a folder that cannot be stat'ed gives no
    // answer.
    if (m_gone[root].empty() || stat(m_roots[root].named.c_str(), &info) != 0)
        return false;
    // Only the first gone file's recorded device is compared.
    return static_cast<uint64_t>(info.st_dev) != m_gone[root].front()->latest.identity.device;
}

std::string EmptiedRootNotes(const GoneFiles& gone)
{
    std::string notes;
    for (const size_t root : gone.EmptiedRoots()) {
        std::string named;
        // The root is escaped for display as the log shows paths.
        AppendShownPath(named, gone.Roots()[root].named);
        notes += "vellark-cli: no recorded file of '" + named + "' is there; is its disk mounted?\n";
        if (gone.OnAnotherDevice(root))
            notes += "vellark-cli: '" + named + "' is on another device than its files were recorded on\n";
    }
    return notes;
}

std::string MissingNotes(const GoneFiles& gone, const std::vector<GoneFiles::Missing>& missing, bool forgotten)
{
    const char* what = forgotten ? "missing since the last check, forgotten:" : "missing since the last check:";
    // Counted per root first, so the test below knows a root's total before any of its files is
    // written.
    std::vector<size_t> perRoot(gone.Roots().size());
    for (const GoneFiles::Missing& file : missing)
        ++perRoot[file.root];
    std::string notes;
    for (size_t i = 0; i < missing.size(); ++i) {
        const GoneFiles::Missing& file = missing[i];
        const JudgedRoot& root = gone.Roots()[file.root];
        const size_t count = perRoot[file.root];
        // A root that is still there, or one gone with 10 files or fewer, has each file named on
        // its own line.
        if (!root.vanished || count <= kNamedOneByOne) {
            notes += ComplaintText(what, file.file->latest.path, "");
            continue;
        }
        // The first of the folder's files stands for all of them.
        if (i == 0 || missing[i - 1].root != file.root)
            notes
                += ComplaintText("missing since the last check, " + std::to_string(count) + " files below:", root.named,
                                 "");
    }
    return notes;
}

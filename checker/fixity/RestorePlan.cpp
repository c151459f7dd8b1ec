/*
 * Decides, for one machine in a report, which of its bad copies can be restored and from which
 * copy. InRecordedForm screens paths. PlanRestore takes the roots of the machine's latest run,
 * picks each bad copy's innermost root and a source, and for missing copies asks the
 * PlanFileSystem whether the root still holds files and the folder exists. Steps and refusals
 * point into the report's copies, so the report must outlive the plan.
 */
#include "fixity/RestorePlan.h"

#include "fixity/RecordPath.h"

#include <algorithm>
#include <optional>

bool InRecordedForm(std::string_view path)
{
    // Refuses "/" itself (too short), relative paths and a trailing '/'.
    if (path.size() < 2 || path.front() != '/' || path.back() == '/')
        return false;
    // Starts after the leading '/'. So "//a" yields an empty first name, and "/a/./b" a "." name,
    // and both are refused.
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..")
            return false;
        start = end + 1;
    }
    return true;
}

namespace {

std::string_view FolderOf(std::string_view path)
{
    const size_t slash = path.rfind('/');
    // Only recorded-form paths reach this, so a '/' exists. FolderOf("/a") is "/" and
    // FolderOf("/a/b") is "/a".
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

} // namespace

RestorePlan PlanRestore(const ArchiveReport& report, std::string_view machine, const PlanFileSystem& fileSystem,
                        bool sameAudio)
{
    RestorePlan plan;
    const std::vector<ReportMachine>& machines = report.Machines();
    const auto own
        = std::find_if(machines.begin(), machines.end(), [&](const ReportMachine& m) { return m.name == machine; });
    // A machine the report does not name gets an empty plan, with nothing refused.
    if (own == machines.end())
        return plan;
    const uint32_t ownIndex = static_cast<uint32_t>(own - machines.begin());
    std::vector<std::string> roots;
    // Without a latest run there are no roots, so every bad copy is refused as OutsideRoots.
    if (own->lastRun)
        roots = own->lastRun->roots;

    // A root holds some of its files when one copy of it that no run found
    // missing is still there; asked once per root, at the first such copy.
    std::vector<std::optional<bool>> rootHolds(roots.size());
    const auto holds = [&](size_t root) {
        if (!rootHolds[root]) {
            // Set before the scan, so a root whose copies are all missing or absent is asked only
            // once.
            rootHolds[root] = false;
            for (const ReportCopy& copy : report.Copies())
                if (copy.machine == ownIndex && copy.state != CopyState::Missing && IsUnder(copy.path, roots[root])
                    && fileSystem.present(copy.path)) {
                    rootHolds[root] = true;
                    break;
                }
        }
        return *rootHolds[root];
    };

    for (const ReportCopy& copy : report.Copies()) {
        // Only this machine's bad copies are planned; other machines' copies serve only as
        // sources.
        if (copy.machine != ownIndex || !copy.Bad())
            continue;
        const auto refuse = [&](Refusal refusal, std::string root = {}, const ReportCopy* same = nullptr) {
            plan.refused.push_back({&copy, refusal, std::move(root), same});
        };
        // The innermost root, whose disk the file was on.
        std::optional<size_t> root;
        // The longest containing root wins. With roots "/srv" and "/srv/music", "/srv/music/a"
        // belongs to "/srv/music".
        for (size_t r = 0; r < roots.size(); ++r)
            if (IsUnder(copy.path, roots[r]) && (!root || roots[r].size() > roots[*root].size()))
                root = r;
        if (!InRecordedForm(copy.path) || !root) {
            refuse(Refusal::OutsideRoots);
            continue;
        }
        // A copy with no recorded content has no good copy to look up, but a same-audio copy is
        // still sought.
        const ReportCopy* source = copy.content ? report.GoodCopyFor(copy) : nullptr;
        const ReportCopy* same = source ? nullptr : report.SameAudioFor(copy);
        if (!source && same && sameAudio) {
            source = same;
        } else if (!source) {
            // Counted only when the copy is refused; one restored from same audio is not counted.
            ++plan.withoutGoodCopy;
            refuse(same ? Refusal::SameAudioOnly : Refusal::NoGoodCopy, {}, same);
            continue;
        }
        // A damaged copy that is still present skips these checks; only a missing one needs its
        // disk and folder.
        if (copy.state == CopyState::Missing) {
            if (!holds(*root)) {
                refuse(Refusal::DiskNotMounted, roots[*root]);
                continue;
            }
            if (!fileSystem.folder(FolderOf(copy.path))) {
                refuse(Refusal::FolderGone);
                continue;
            }
        }
        // `local` is set when the source is on this machine. `sameAudio` is set when the source
        // came from SameAudioFor.
        plan.steps.push_back({&copy, source, source->machine == ownIndex, *source->content, source == same});
    }
    return plan;
}

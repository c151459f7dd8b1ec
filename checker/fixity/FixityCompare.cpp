/*
 * Classifies a file's new check against its last record, lists the recorded files a finished scan
 * no longer found, and pairs files that turn up with the recorded files they moved from.
 * MoveOrigins is filled with Add, then asked once per new file with Take. It sorts its list by
 * digest only at the first Take after an Add, and Taken reports afterwards which gone files were
 * used as an origin.
 */
#include "fixity/FixityCompare.h"

#include "fixity/RecordPath.h"

#include <algorithm>

FileComparison CompareWithLast(const std::optional<CheckRecord>& last, const CheckRecord& now)
{
    // A forgotten record weighs like no record, so the file counts as new.
    if (!last || last->forgotten)
        return {FileChange::New, AudioChange::Unknown};
    const FileIdentity& was = last->identity;
    const FileIdentity& is = now.identity;
    const bool sameBytes = last->sha256 && now.sha256 && *last->sha256 == *now.sha256;
    if (was.mtimeNs != is.mtimeNs) {
        // With a new time, the same digest and size make a touch; anything else is an edit, and
        // the audio is judged only when both sides carry an MD5 signature.
        if (sameBytes && was.size == is.size)
            return {FileChange::Unchanged, AudioChange::Unknown, true};
        if (!last->md5 || !now.md5)
            return {FileChange::Edited, AudioChange::Unknown};
        return {FileChange::Edited, *last->md5 == *now.md5 ? AudioChange::Same : AudioChange::Changed};
    }
    // A kept time over other bytes is no edit: an edit that keeps the time on
    // purpose is accepted by touching the file.
    if (was.size != is.size || (last->sha256 && now.sha256 && *last->sha256 != *now.sha256))
        return {FileChange::ChangedBehindBack, AudioChange::Unknown};
    return {FileChange::Unchanged, AudioChange::Unknown};
}

std::vector<const RecordedFile*> MissingFiles(const std::vector<RecordedFile>& recorded,
                                              const std::unordered_set<std::string>& seen,
                                              const std::vector<std::string>& unreadableFolders, bool scannedToEnd)
{
    std::vector<const RecordedFile*> missing;
    // A stopped scan saw only part of the tree, so absence proves nothing.
    if (!scannedToEnd)
        return missing;
    for (const RecordedFile& file : recorded) {
        if (file.latest.forgotten || seen.contains(file.latest.path))
            continue;
        // A file below a folder the scan could not read may still be there, so it is not reported.
        const bool hidden = std::any_of(unreadableFolders.begin(), unreadableFolders.end(),
                                        [&](const std::string& folder) { return IsUnder(file.latest.path, folder); });
        if (!hidden)
            missing.push_back(&file);
    }
    return missing;
}

size_t CommonFolderLength(std::string_view a, std::string_view b)
{
    // For "/a/b/c.flac" and "/a/bx/d.flac" the bytes match up to index 4, giving "/a/b", whose
    // last slash is at 2, so the result is 3; with no shared slash it is 0.
    const size_t common = static_cast<size_t>(
        std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin());
    const size_t slash = a.substr(0, common).rfind('/');
    return slash == std::string_view::npos ? 0 : slash + 1;
}

MoveOrigins::MoveOrigins(std::function<bool(const RecordedFile&)> movedAway)
    : m_movedAway(std::move(movedAway))
{
}

void MoveOrigins::Add(const RecordedFile& file, bool gone)
{
    // Only a file with accepted bytes that was not let go can be an origin.
    if (file.accepted && !file.latest.forgotten) {
        m_byDigest.push_back({file.accepted->sha256, Origin{&file, gone}});
        m_sorted = false;
    }
}

std::optional<MoveOrigins::Origin> MoveOrigins::Take(std::string_view path, const Sha256& digest)
{
    const auto byDigest
        = [](const std::pair<Sha256, Origin>& a, const std::pair<Sha256, Origin>& b) { return a.first < b.first; };
    if (!m_sorted) {
        // Stable: files of one digest stay in the order they were added.
        std::stable_sort(m_byDigest.begin(), m_byDigest.end(), byDigest);
        m_sorted = true;
    }
    // The comparator looks at the digest alone, so the empty Origin in the key never matters.
    const auto [first, last]
        = std::equal_range(m_byDigest.begin(), m_byDigest.end(), std::pair<Sha256, Origin>{digest, {}}, byDigest);
    Origin* best = nullptr;
    size_t bestShared = 0;
    for (auto entry = first; entry != last; ++entry) {
        Origin& origin = entry->second;
        const std::string& from = origin.file->latest.path;
        if (origin.taken || from == path)
            continue;
        const size_t shared = CommonFolderLength(from, path);
        // A longer shared folder wins; on a tie the candidate is kept only if its path sorts
        // before the best so far.
        if (best && (shared < bestShared || (shared == bestShared && from >= best->file->latest.path)))
            continue;
        // Asked last: a file that is still there is looked at only when it would be taken.
        if (!origin.gone && !m_movedAway(*origin.file))
            continue;
        best = &origin;
        bestShared = shared;
    }
    if (!best)
        return std::nullopt;
    // Marking it means a later file with the same digest gets the next candidate; the returned
    // copy carries taken as true.
    best->taken = true;
    m_taken.insert(best->file);
    return *best;
}

bool MoveOrigins::Taken(const RecordedFile& file) const
{
    return m_taken.contains(&file);
}

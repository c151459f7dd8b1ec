#include "fixity/FixityCompare.h"

#include "fixity/RecordPath.h"

#include <algorithm>

FileComparison CompareWithLast(const std::optional<CheckRecord>& last, const CheckRecord& now)
{
    if (!last || last->forgotten)
        return {FileChange::New, AudioChange::Unknown};
    const FileIdentity& was = last->identity;
    const FileIdentity& is = now.identity;
    if (was.size != is.size || was.mtimeNs != is.mtimeNs) {
        if (!last->md5 || !now.md5)
            return {FileChange::Edited, AudioChange::Unknown};
        return {FileChange::Edited, *last->md5 == *now.md5 ? AudioChange::Same : AudioChange::Changed};
    }
    if (last->sha256 && now.sha256 && *last->sha256 != *now.sha256)
        return {FileChange::ChangedBehindBack, AudioChange::Unknown};
    return {FileChange::Unchanged, AudioChange::Unknown};
}

std::vector<std::string> MissingFiles(const std::vector<CheckRecord>& recorded,
                                      const std::unordered_set<std::string>& seen,
                                      const std::vector<std::string>& unreadableFolders, bool scannedToEnd)
{
    std::vector<std::string> missing;
    if (!scannedToEnd)
        return missing;
    for (const CheckRecord& record : recorded) {
        if (record.forgotten || seen.contains(record.path))
            continue;
        const bool hidden = std::any_of(unreadableFolders.begin(), unreadableFolders.end(),
                                        [&](const std::string& folder) { return IsUnder(record.path, folder); });
        if (!hidden)
            missing.push_back(record.path);
    }
    return missing;
}

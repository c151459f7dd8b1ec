/*
 * Turns paths named on the command line into their recorded form. CanonicalFolder is the only call
 * that touches the file system, through realpath; the others are text work built on JoinBelow and
 * the trailing-separator trim. RecordPathOfFile resolves only a file's folder, so a link as the
 * last name stays a link. RecordPathOfGone resolves folders downward for as long as they exist,
 * then appends the rest as text. IsUnder compares only at separator boundaries.
 */
#include "fixity/RecordPath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Drops every trailing '/', so "/" becomes empty; JoinBelow turns an empty folder back into "/".
std::string_view WithoutTrailingSeparators(std::string_view folder)
{
    while (!folder.empty() && folder.back() == '/')
        folder.remove_suffix(1);
    return folder;
}

} // namespace

std::optional<std::string> CanonicalFolder(const std::string& named, int& error)
{
    // The glibc realpath allocates when given no buffer, so no PATH_MAX limit applies.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(named.c_str(), nullptr), &free);
    if (!resolved) {
        error = errno;
        return std::nullopt;
    }
    // Cleared on success, so a caller never reads an errno left over from an earlier failure.
    error = 0;
    return std::string(resolved.get());
}

std::string JoinBelow(std::string_view canonicalFolder, std::string_view relative)
{
    // Leading separators of the relative part go, so "/srv/" joined with "/a" gives "/srv/a" and
    // "/" joined with "a" gives "/a".
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    std::string joined(WithoutTrailingSeparators(canonicalFolder));
    // An empty relative part names the folder itself; an empty trimmed folder here can only have
    // been "/".
    if (relative.empty())
        return joined.empty() ? "/" : joined;
    joined += '/';
    joined += relative;
    return joined;
}

std::optional<std::string> RecordPathOfScanned(std::string_view canonicalFolder, std::string_view namedFolder,
                                               std::string_view scannedPath)
{
    // The scan's paths start with the named text, e.g. named "music", scanned "music/a.flac": the
    // rest "/a.flac" is joined below the canonical folder.
    if (!scannedPath.starts_with(namedFolder))
        return std::nullopt;
    return JoinBelow(canonicalFolder, scannedPath.substr(namedFolder.size()));
}

std::optional<std::string> RecordPathOfFile(const std::string& namedFile, int& error)
{
    const std::string_view path = WithoutTrailingSeparators(namedFile);
    const size_t separator = path.rfind('/');
    const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
    // A last name of "." or "..", or none as in "/", is no file name, so the whole path is
    // resolved as a folder.
    if (name.empty() || name == "." || name == "..")
        return CanonicalFolder(namedFile, error); // a folder after all: resolve the whole
    // "a.flac" has no folder, so "." is resolved; "/a.flac" has its separator at 0, so "/" is
    // resolved.
    const std::string folder = separator == std::string_view::npos ? "."
        : separator == 0                                           ? "/"
                                                                   : std::string(path.substr(0, separator));
    const std::optional<std::string> canonical = CanonicalFolder(folder, error);
    if (!canonical)
        return std::nullopt;
    return JoinBelow(*canonical, name);
}

std::optional<std::string> RecordPathOfGone(const std::string& named)
{
    // The nearest folder on the way that is still there is resolved; the names
    // after it are kept as named, but for "." and empty ones. A ".." past it
    // cannot be known without the folder it leaves, and answers nothing.
    std::string_view rest = named;
    std::string existing = named.starts_with('/') ? "/" : ".";
    std::vector<std::string_view> names;
    // Splits on '/', dropping empty and "." names; ".." is kept, because realpath can resolve it
    // while the folders exist.
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find('/', start);
        if (end == std::string_view::npos)
            end = rest.size();
        const std::string_view name = rest.substr(start, end - start);
        if (!name.empty() && name != ".")
            names.push_back(name);
        start = end + 1;
    }
    size_t kept = 0;
    int error = 0;
    std::optional<std::string> canonical = CanonicalFolder(existing, error);
    // Each step resolves one name deeper; the first name that no longer resolves ends the walk,
    // and `kept` then indexes it.
    for (; kept < names.size() && canonical; ++kept) {
        std::optional<std::string> deeper = CanonicalFolder(JoinBelow(*canonical, names[kept]), error);
        if (!deeper)
            break;
        canonical = std::move(deeper);
    }
    if (!canonical)
        return std::nullopt;
    std::string path = *canonical;
    // For "/mnt/disk/a" with "/mnt/disk" gone, the walk stops at the canonical "/mnt", and "disk"
    // and "a" are appended.
    for (; kept < names.size(); ++kept) {
        if (names[kept] == "..")
            return std::nullopt;
        path = JoinBelow(path, names[kept]);
    }
    return path;
}

bool IsUnder(std::string_view path, std::string_view folder)
{
    folder = WithoutTrailingSeparators(folder);
    if (!path.starts_with(folder))
        return false;
    // The same length means the path is the folder itself.
    if (path.size() == folder.size())
        return true;
    // With "/a/b" as the folder, "/a/bc" fails here because 'c' follows where '/' must. A folder
    // of "/" trims to empty, so every absolute path passes.
    return path[folder.size()] == '/';
}

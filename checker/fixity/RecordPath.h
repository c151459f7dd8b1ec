#pragma once

#include <optional>
#include <string>
#include <string_view>

// The form a path is recorded under, so that `--db d .` and `--db d /srv/music`
// name the same files: the folder named on the command line made absolute and
// canonical (links resolved), then the path below it as scanned, byte for byte.
// Links below the named folder are kept as named: the scan enters them under
// their own names.

// realpath() of a named folder; none, with `error` set to the errno, when it
// cannot be resolved. Resolve each named folder once, not once per file.
std::optional<std::string> CanonicalFolder(const std::string& named, int& error);

// A canonical folder joined with a path below it, with one separator between
// them, also when the folder is "/" or the relative part starts with one.
std::string JoinBelow(std::string_view canonicalFolder, std::string_view relative);

// The recorded path of a file the scan of `namedFolder` found at `scannedPath`
// (which starts with namedFolder's text, as the scan makes it). None when it
// does not start with it.
std::optional<std::string> RecordPathOfScanned(std::string_view canonicalFolder, std::string_view namedFolder,
                                               std::string_view scannedPath);

// The recorded path of a file named directly: the canonical form of its folder
// and its own name (a link to a file stays the link). None, with `error` set,
// when its folder cannot be resolved.
std::optional<std::string> RecordPathOfFile(const std::string& namedFile, int& error);

// The recorded form of a path that is gone (an unmounted disk, a deleted
// folder): the nearest folder on its way that is still there, resolved, and
// the names after it. None when that cannot be told.
std::optional<std::string> RecordPathOfGone(const std::string& named);

// True when `path` is `folder` itself or lies below it: "/a/b" holds "/a/b/c"
// but not "/a/bc". Trailing separators of the folder do not matter.
bool IsUnder(std::string_view path, std::string_view folder);

#pragma once

#include <functional>
#include <string>
#include <string_view>

class FileQueue;

// Told of each folder the scan was asked to enter but could not open or list,
// with its full path text and the errno of the failure.
using UnreadableFolder = std::function<void(const std::string& folder, int error)>;
// Asked before each folder entry; true ends the scan where it stands.
using ScanStopped = std::function<bool()>;
// Told of each file found whose resolved path the queue holds already.
using AlreadyQueued = std::function<void(const std::string& path)>;

// Appends every regular file below folder, at any depth, whose name IsFlacName
// accepts, depth first, each folder's entries in NaturalNameLess order (a
// subfolder whole before the next entry beside it); links are followed, a link
// back into the folders being walked is not. Folders whose names begin with a
// dot are skipped. A file whose resolved path is queued already (a link beside
// its target, a file named before its folder) is not queued again and is told
// to `already`, when given. A folder that cannot be opened or listed adds
// nothing and is told to `unreadable`, when given. False when `stopped` ended
// the scan before its end; what was found until then stays queued.
bool ScanFolder(FileQueue& queue, std::string folder, const UnreadableFolder& unreadable = {},
                const ScanStopped& stopped = {}, const AlreadyQueued& already = {});

// 1 when the path ends in the extension "flac" or "fla", in any letter case.
int IsFlacName(std::string path);

// Whether a scan enters a folder of this name: not one whose name begins with
// a dot, as such folders hold a program's or a system's own files.
bool ScanEntersFolder(std::string_view name);

// Whether a scan of a folder queues the file at `relative` below it (names
// joined by '/'): every folder on the way entered, and a FLAC name. A file
// the scan would never queue was named on its own once, and is not missing
// from a later scan that never looks at it.
bool ScanWouldQueue(std::string_view relative);

// The path with every link and "." or ".." resolved (realpath), the key by
// which the queue holds each file once; the path as given when it cannot be
// resolved (it does not exist, or a folder on the way cannot be searched), so
// that the same text named twice is still one file.
std::string ResolvedPath(const std::string& path);

// Queues a path the user named, once: false, and nothing queued, when its
// resolved path is queued already.
bool QueueOnce(FileQueue& queue, const std::string& path);

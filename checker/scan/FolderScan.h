#pragma once

#include <functional>
#include <string>

class FileQueue;

// Told of each folder the scan was asked to enter but could not open or list,
// with its full path text and the errno of the failure.
using UnreadableFolder = std::function<void(const std::string& folder, int error)>;
// Asked before each folder entry; true ends the scan where it stands.
using ScanStopped = std::function<bool()>;

// Appends every regular file below folder, at any depth, whose name IsFlacName
// accepts, depth first in the order the system lists each folder; links are
// followed, a link back into the folders being walked is not. Folders whose
// names begin with a dot are skipped. A folder that cannot be opened or listed
// adds nothing and is told to `unreadable`, when given. False when `stopped`
// ended the scan before its end; what was found until then stays queued.
bool ScanFolder(FileQueue& queue, std::string folder, const UnreadableFolder& unreadable = {},
                const ScanStopped& stopped = {});

// 1 when the path ends in the extension "flac" or "fla", in any letter case.
int IsFlacName(std::string path);

void AddToQueue(FileQueue& queue, const std::string& path);

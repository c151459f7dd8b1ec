#pragma once

#include <string>

class FileQueue;

// Appends every file below folder, at any depth, whose name IsFlacName accepts,
// depth first in the order the system lists each folder. Folders whose names
// begin with a dot are skipped; a folder that cannot be listed adds nothing.
void ScanFolder(FileQueue& queue, std::string folder);

// 1 when the path ends in the extension "flac" or "fla", in any letter case.
int IsFlacName(std::string path);

void AddToQueue(FileQueue& queue, const std::string& path);

#pragma once

#include <string>

// Whether the file at `path` begins as a FLAC stream: "fLaC", the same after
// one or more ID3v2 tags, or an Ogg page whose first packet begins 0x7F
// "FLAC". For a file named by the user, whatever its name. Only a regular file
// is read, and only a few bytes: anything else (a FIFO, a device, a file that
// cannot be opened) is false, and the open never waits for a writer.
bool LooksLikeFlac(const std::string& path);

#pragma once

#include <string>
#include <string_view>

// --failed-list: the failed files' paths, each ended by a NUL byte, ready for
// `--files-from FILE -0`. The bytes are the paths' own, which no text output
// can promise for every name.
//
// Written to a temporary file beside `path` and renamed over it, so a run
// that reads the old list (`--failed-list X --files-from X`) has it whole, and
// a run cut short leaves the old list or the new one, never half of one. 0, or
// the errno of the failure (the old list then stays as it was).
int WriteFailedList(const std::string& path, std::string_view content);

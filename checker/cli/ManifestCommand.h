#pragma once

#include <string>
#include <vector>

class ExitStatus;
class Output;

// --manifest: prints, for `sha256sum -c`, the SHA-256 of the bytes each file
// recorded under each path last had accepted (its last check that passed),
// never bytes found damaged. A file never accepted is left out and named on
// standard error. With `root` (--manifest-root), the names are relative to it,
// so that the manifest checks a copy from the copy's top; a file outside it is
// left out and named; `status` is raised by what went wrong.
// `machine` names whose files to list in a record many machines share.
void PrintManifest(const std::string& dbPath, const std::vector<std::string>& paths, const char* root,
                   const std::string& machine, Output& output, ExitStatus& status);

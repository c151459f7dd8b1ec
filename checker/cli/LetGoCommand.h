#pragma once

#include <string>

class ExitStatus;

// --let-go DIR: lets every recorded file below DIR go, as --forget-missing
// lets a deleted file go, and checks nothing: for a whole disk or folder let go
// on purpose, which --forget-missing refuses, since an unmounted disk looks the
// same. Refused (exit 2) while any file lies below DIR, so that a disk that is
// mounted cannot be let go. A run row records the act, under `machine` in a
// shared record; the files let go are counted missing in it. DIR with no
// recorded file below it is said so, with exit 1.
void LetRootGo(const std::string& dbPath, const std::string& root, const std::string& machine,
               const std::string& options, ExitStatus& status);

#pragma once

#include "RunControl.h"

#include "check/FileIdentity.h"

#include <cstdint>
#include <functional>
#include <string>

class CStreamCheck;

enum class FileOutcome { Passed, Failed, Stopped };

// What a file test reports while it runs, from the thread that runs it.
class IFileProgress {
public:
    virtual void FileOpened(int64_t totalSamples) = 0;
    virtual void FrameDone(int64_t samplesDone) = 0;

protected:
    ~IFileProgress() = default;
};

// Tests one file to its end, obeying Cancel and waiting at the pause gate
// between frames and, through the check's read gate, before every read from the
// file. Failed leaves the text in check.Error(); Stopped means the run was
// cancelled before a verdict, also inside Open or a long search for a frame.
// `unchanged`, when given, is asked once the file is open and before any of
// it is read: true passes the file undecoded. A check that hashes the file's
// bytes reads the rest of a failed file for its digest, under the same gate.
using UnchangedTest = std::function<bool(const FileIdentity&)>;
FileOutcome TestFile(CStreamCheck& check, const std::string& path, RunControl& control, IFileProgress& progress,
                     const UnchangedTest& unchanged = {});

#pragma once

#include "RunControl.h"

#include "check/FileIdentity.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class CStreamCheck;

enum class FileOutcome { Passed, Failed, Stopped };

// What a verdict rests on: the decoding of the file, the digest of all its
// bytes being the one of a check that passed, or nothing read at all (the
// record vouches for the file as the file system describes it).
enum class FileProof { Decoded, Bytes, NotRead };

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
// it is read: true passes the file undecoded. Else `bytes`, when given, is
// asked for the digest that proves the file as it is opened: the file is then
// read once for its SHA-256 alone, and passes undecoded when the digest is
// that one and its size and modification time did not change meanwhile; any
// other file is read again and decoded. A check that hashes the file's bytes
// reads the rest of a failed file for its digest, under the same gate.
// `proof` tells what the verdict rests on.
//
// With `confirm`, a file that fails once it was opened is read a second time,
// past the page cache, and decoded again: the same verdict (and, where both
// reads were hashed, the same bytes) lets the failure stand; anything else
// fails the file as an unstable read (CStreamCheck::kUnstableRead), which
// blames the disk, the cable or the memory, not the file. Likewise a file
// whose first read, for `bytes`, found a digest other than the one asked for
// is decoded from a read past the cache, and fails as an unstable read when
// that read's digest differs from the first. Files that pass are read once.
using UnchangedTest = std::function<bool(const FileIdentity&)>;
using BytesProofTest = std::function<std::optional<std::array<uint8_t, 32>>(const FileIdentity&)>;
FileOutcome TestFile(CStreamCheck& check, const std::string& path, RunControl& control, IFileProgress& progress,
                     const UnchangedTest& unchanged = {}, const BytesProofTest& bytes = {}, FileProof* proof = nullptr,
                     bool confirm = false);

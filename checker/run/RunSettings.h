#pragma once

#include "check/FileIdentity.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Points on a run where a test acts from the run's own threads, as a user's
// click or drop would land there. The programs pass none.
class IRunProbe {
public:
    // On a worker, after each frame of file `index` and before the pause gate.
    virtual void FrameDone(size_t index, int64_t samplesDone) = 0;
    // On a worker that found no entry left, before it waits for more or ends
    // the run.
    virtual void QueueDrained() = 0;
    // On the run's thread once the run is over and every verdict reported,
    // before the summary: no append joins the run any more.
    virtual void RunOver() = 0;

protected:
    ~IRunProbe() = default;
};

// Files a run need not decode because they passed before and are, by their
// identity, the same files still. Asked by every worker at once: it must be
// safe to call concurrently, and must not change during the run.
class IUnchangedFiles {
public:
    // A file passed without decoding, and what its last check found, which
    // stands for what this one would have.
    struct Pass {
        std::string verdict;  // "OK", or "OK_UNVERIFIED" where a strict check knows no signature
        int64_t provenAt = 0; // when the check the pass rests on was made, seconds since the epoch
        std::optional<std::array<uint8_t, 32>> sha256;
        std::array<uint8_t, 16> md5Signature{};
        bool md5Verified = false;
    };
    // The pass of queue entry `index` (1-based), opened with `identity`, when
    // it need not be read; none when it must be.
    virtual std::optional<Pass> UnchangedPass(size_t index, const FileIdentity& identity) const = 0;
    // The pass of queue entry `index`, opened with `identity`, that stands
    // when the digest of all its bytes is `sha256`: the file is then read for
    // that digest alone, and decoded only when it differs. None when it must
    // be decoded.
    virtual std::optional<Pass> PassByBytes(size_t /*index*/, const FileIdentity& /*identity*/) const
    {
        return std::nullopt;
    }

protected:
    ~IUnchangedFiles() = default;
};

// What a run is started with. Every worker makes its check from these
// (OrderedRun::NewCheck), so an option of the checks belongs here.
struct RunSettings {
    unsigned workers = 1; // files tested at once
    // Files the run may test at once (-j), whatever the workers started; 0:
    // as many as workers. A file opened while fewer are in hand has the MD5
    // of its audio computed on a core of its own.
    unsigned jobs = 0;
    bool strict = false; // each file is also checked against the FLAC format
    // Each file's bytes are hashed (SHA-256) as they are read, and a failed
    // file is read to its end for it: for a run that keeps a fixity record.
    bool hashFiles = false;
    // A file that fails is read again past the page cache, to tell a file
    // that is damaged from a read that was not (TestFile's `confirm`).
    bool confirmFailures = true;
    const IUnchangedFiles* unchanged = nullptr; // files passed without decoding
    // No file is started after this time; the files in hand are judged.
    std::optional<std::chrono::steady_clock::time_point> startBy;
    // How often a report that waits for a file looks at that file's progress.
    std::chrono::milliseconds tick{100};
    IRunProbe* probe = nullptr;
};

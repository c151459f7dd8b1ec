#include "OneFileCheck.h"

#include "check/FileFacts.h"
#include "check/StreamCheck.h"

#include <sys/stat.h>

namespace {

// Lends the run's gate to the check for one file only: the check may outlive
// the control it was handed.
class GateLoan {
public:
    GateLoan(CStreamCheck& check, IReadGate& gate)
        : m_check(check)
    {
        m_check.SetReadGate(&gate);
    }
    ~GateLoan() { m_check.SetReadGate(nullptr); }
    GateLoan(const GateLoan&) = delete;
    GateLoan& operator=(const GateLoan&) = delete;

private:
    CStreamCheck& m_check;
};

} // namespace

namespace {

// Decodes the file just opened to its verdict, between frames obeying the run.
FileOutcome Decode(CStreamCheck& check, RunControl& control, IFileProgress* progress)
{
    // A verdict stands only with the digest complete, when one is taken.
    const auto judged = [&](FileOutcome outcome) { return check.CompleteHash() ? outcome : FileOutcome::Stopped; };
    if (!check.BeginDecoding())
        return check.Stopped() ? FileOutcome::Stopped : judged(FileOutcome::Failed);
    if (progress)
        progress->FileOpened(static_cast<int64_t>(check.TotalSamples()));
    int64_t done = 0;
    while (control.Running()) {
        const int r = check.Step();
        if (r < 0 && check.Stopped())
            return FileOutcome::Stopped;
        if (r > 0)
            done += r;
        if (progress)
            progress->FrameDone(done);
        control.PassPauseGate();
        if (r < 0)
            return judged(FileOutcome::Failed);
        if (r == 0)
            return judged(FileOutcome::Passed);
    }
    return FileOutcome::Stopped;
}

// The file at `path` is the one opened, at the size and time it had: two
// reads that differ then differ by the reading, not by an edit.
bool StillAsOpened(const std::string& path, const FileIdentity& opened)
{
    struct stat info { };
    return stat(path.c_str(), &info) == 0 && IdentityOf(info) == opened;
}

// The second read of a file that failed. The progress shown stays that of
// the first: the second read adds nothing to the bytes the run has read.
FileOutcome Confirm(CStreamCheck& check, const std::string& path, RunControl& control)
{
    const FileFacts first = check.Facts();
    if (!check.OpenFile(path))
        return FileOutcome::Failed;
    const bool sameFile = first.identity && check.Identity() && first.identity->size == check.Identity()->size
        && first.identity->mtimeNs == check.Identity()->mtimeNs;
    check.ReadPastCache();
    const FileOutcome second = Decode(check, control, nullptr);
    // An edit in between is the file's own change: its new verdict stands.
    if (second == FileOutcome::Stopped || !sameFile)
        return second;
    const bool bytesDiffer = first.sha256 && check.Sha256() && *first.sha256 != *check.Sha256();
    // The first read left the decoder primed, so an error it could not place
    // gets a place the second time: the same verdict all the same.
    std::string again = check.Error();
    if (first.positionUnknown)
        again = again.substr(0, again.find(" @ "));
    if (second == FileOutcome::Passed || again != first.error || bytesDiffer) {
        check.MarkUnstableRead();
        return FileOutcome::Failed;
    }
    // The failure stands as the first read found it.
    check.RestoreVerdict(first);
    return FileOutcome::Failed;
}

} // namespace

FileOutcome TestFile(CStreamCheck& check, const std::string& path, RunControl& control, IFileProgress& progress,
                     const UnchangedTest& unchanged, const BytesProofTest& bytes, FileProof* proof, bool confirm)
{
    const GateLoan loan(check, control);
    FileProof ignored;
    FileProof& rests = proof ? *proof : ignored;
    rests = FileProof::Decoded;
    if (!check.OpenFile(path))
        return FileOutcome::Failed;
    if (unchanged && unchanged(*check.Identity())) {
        check.EndUndecoded();
        rests = FileProof::NotRead;
        return FileOutcome::Passed;
    }
    std::optional<std::array<uint8_t, 32>> hashed; // of a first read, for its digest alone
    if (const std::optional<std::array<uint8_t, 32>> expected = bytes ? bytes(*check.Identity()) : std::nullopt) {
        hashed = check.HashWhole();
        if (check.Stopped())
            return FileOutcome::Stopped;
        // A file that changed while it was read may have handed over a mix
        // of old and new bytes: it is decoded, never passed on that digest.
        if (hashed == expected && check.UnchangedSinceOpened()) {
            check.EndUndecoded();
            rests = FileProof::Bytes;
            return FileOutcome::Passed;
        }
        // Bytes other than those accepted: the decoding read is a second
        // read, from the medium, whose digest must agree with the first.
        if (confirm && hashed)
            check.ReadPastCache();
    }
    const FileOutcome outcome = Decode(check, control, &progress);
    if (confirm && outcome != FileOutcome::Stopped && hashed && check.Sha256() && *check.Sha256() != *hashed
        && StillAsOpened(path, *check.Identity())) {
        check.MarkUnstableRead();
        return FileOutcome::Failed;
    }
    if (outcome != FileOutcome::Failed || !confirm)
        return outcome;
    return Confirm(check, path, control);
}

#include "OneFileCheck.h"

#include "check/StreamCheck.h"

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

FileOutcome TestFile(CStreamCheck& check, const std::string& path, RunControl& control, IFileProgress& progress,
                     const UnchangedTest& unchanged, const BytesProofTest& bytes, FileProof* proof)
{
    const GateLoan loan(check, control);
    FileProof ignored;
    FileProof& rests = proof ? *proof : ignored;
    rests = FileProof::Decoded;
    // A verdict stands only with the digest complete, when one is taken.
    const auto judged = [&](FileOutcome outcome) { return check.CompleteHash() ? outcome : FileOutcome::Stopped; };
    if (!check.OpenFile(path))
        return FileOutcome::Failed;
    if (unchanged && unchanged(*check.Identity())) {
        check.EndUndecoded();
        rests = FileProof::NotRead;
        return FileOutcome::Passed;
    }
    if (const std::optional<std::array<uint8_t, 32>> expected = bytes ? bytes(*check.Identity()) : std::nullopt) {
        const std::optional<std::array<uint8_t, 32>> digest = check.HashWhole();
        if (check.Stopped())
            return FileOutcome::Stopped;
        // A file that changed while it was read may have handed over a mix
        // of old and new bytes: it is decoded, never passed on that digest.
        if (digest == expected && check.UnchangedSinceOpened()) {
            check.EndUndecoded();
            rests = FileProof::Bytes;
            return FileOutcome::Passed;
        }
    }
    if (!check.BeginDecoding())
        return check.Stopped() ? FileOutcome::Stopped : judged(FileOutcome::Failed);
    progress.FileOpened(static_cast<int64_t>(check.TotalSamples()));
    int64_t done = 0;
    while (control.Running()) {
        const int r = check.Step();
        if (r < 0 && check.Stopped())
            return FileOutcome::Stopped;
        if (r > 0)
            done += r;
        progress.FrameDone(done);
        control.PassPauseGate();
        if (r < 0)
            return judged(FileOutcome::Failed);
        if (r == 0)
            return judged(FileOutcome::Passed);
    }
    return FileOutcome::Stopped;
}

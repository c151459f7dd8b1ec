#pragma once

#include "fixity/FixityRecord.h"

#include <cstdint>
#include <optional>
#include <string>

// One file's outcome in one run, as the history keeps it: the event record a
// preservation system files away. A store hands them out in order of run,
// then path (FixityStore::ReadEvents).
struct FileEvent {
    enum class Kind {
        Check,   // the file was read: decoded, or its bytes hashed to a decoded check's
        Proof,   // only its bytes were proven those accepted before (the `proofs` rows)
        Missing, // a run found it gone from a folder it judged whole
        // A file put back from a good copy is a restore row of its run
        // (RestoreRecord), read apart: there are few.
    };
    Kind kind = Kind::Check;
    int64_t runId = 0; // 0 for a check recorded before runs were
    std::string path;  // exact bytes
    int64_t at = 0;    // when it was checked; 0 for a missing file, whose run tells when
    // The bytes read, or for a proof the accepted bytes it proved; none for a
    // missing file and a file that could not be read whole.
    std::optional<Sha256> sha256;
    bool passed = false;
    std::string error; // as the file's line showed it; empty when passed
    std::optional<FileChange> change;
    std::optional<std::string> movedFrom;
    // The verdict rules and decoding library of the check ("rules N; libFLAC
    // X"); for a proof, those of the decoded check whose bytes it proved.
    // Empty in rows older than the column.
    std::string rules;
    std::optional<CheckProof> proof; // Proof is always Bytes
    std::string version;             // of the program that checked; empty for a proof and a missing file
};

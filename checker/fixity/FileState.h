#pragma once

#include "fixity/FixityRecord.h"

#include <cstdint>
#include <optional>

// What a check established of a file, as later checks weigh it: its identity,
// its bytes and its verdict, without the texts.
struct CheckSnapshot {
    FileIdentity identity;
    std::optional<Sha256> sha256;
    std::optional<Md5> md5;
    bool md5Verified = false;
    bool passed = false;
    bool forgotten = false;
    bool strict = false;
    int64_t checkedAt = 0;
    bool operator==(const CheckSnapshot&) const = default;
};

// The bytes a path last had accepted: a check passed with this digest.
struct AcceptedBytes {
    Sha256 sha256{};
    int64_t checkedAt = 0;
    bool operator==(const AcceptedBytes&) const = default;
};

// The state of one recorded file: its latest check whole, the bytes it last
// had accepted, and what else the rules (FixityRules.h) keep of its history
// for the next check. A store keeps one per recorded path beside the history.
struct FileState {
    CheckRecord latest;
    // The latest check that passed with a digest since the path was last let
    // go: the bytes accepted.
    std::optional<AcceptedBytes> accepted;
    // The rest, in the rules' own few bytes, which no store reads: the check
    // the next one is compared with, and the passes --only-new may trust.
    // Most files need 6 bytes, kept inside the string itself.
    std::string derived;
    bool operator==(const FileState&) const = default;
};

// What a run adds to a file's history when it saves its state: the check
// whole, or only that its bytes were proven unchanged (its date and run), a
// few bytes for a file that a rolling check proves again and again.
enum class HistoryEntry { Check, Proof };

// A recorded path as a run weighs it against its scan.
using RecordedFile = FileState;

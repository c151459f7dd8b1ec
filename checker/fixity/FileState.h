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

// The state of one recorded file: its latest check whole, and what the rules
// (FixityRules.h) keep of its history for the next check. A store keeps one
// per recorded path beside the history, and never looks inside.
struct FileState {
    CheckRecord latest;
    // The latest check that did not find the bytes changed behind the file
    // system's back: what the next check is compared with.
    std::optional<CheckSnapshot> basis;
    // The latest check that passed with a digest since the path was last let
    // go: the bytes accepted.
    std::optional<AcceptedBytes> accepted;
    // The latest pass with a digest, in any mode and in strict mode, and
    // whether a later check put it in doubt.
    std::optional<CheckSnapshot> pass, strictPass;
    bool passDoubted = false, strictPassDoubted = false;
    bool operator==(const FileState&) const = default;
};

// What a run adds to a file's history when it saves its state: the check
// whole, or only that its bytes were proven unchanged (its date and run), a
// few bytes for a file that a rolling check proves again and again.
enum class HistoryEntry { Check, Proof };

// A recorded path as a run weighs it against its scan.
using RecordedFile = FileState;

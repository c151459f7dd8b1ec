#pragma once

#include "check/FileIdentity.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the fixity record keeps of one check of one file. Paths are bytes: the
// absolute canonical form RecordPath.h makes, kept exactly, valid UTF-8 or not.

using Sha256 = std::array<uint8_t, 32>;
using Md5 = std::array<uint8_t, 16>;

// How a file stands against its last record.
enum class FileChange {
    New,       // no record of its path, or its file was forgotten
    Unchanged, // size and modification time as recorded, and the same bytes as far as known
    Edited,    // size or modification time changed: a retagging, a re-encoding; recorded anew, not failed
    // Same size and modification time but other bytes: bit rot, or a copy gone bad
    // that kept the times. The caller fails it with ERROR_CHANGED_SINCE_LAST_CHECK.
    ChangedBehindBack,
    // The last accepted bytes of another recorded path, which is gone or holds
    // other bytes now: a rename, a moved folder, a swap. On the old path's
    // forgotten row, the file moved away from it.
    Moved,
};

// The word a change is stored and reported under ("new", "unchanged", "edited",
// "changed", "moved"), and back; none for a word of no change.
std::string_view ChangeWord(FileChange change);
std::optional<FileChange> ChangeOfWord(std::string_view word);

// What a passed check rests on: the file decoded, or the digest of its bytes
// being that of a decoded check under the same rules.
enum class CheckProof { Decoded, Bytes };

struct CheckRecord {
    std::string path; // absolute, canonical folder, exact bytes
    FileIdentity identity;
    std::optional<Sha256> sha256; // of the file's bytes; none when they could not all be read
    std::optional<Md5> md5;       // the stream's MD5 signature; none when unstated (all zero)
    bool md5Verified = false;     // the decoded audio matched the signature
    bool passed = false;
    // Not a check: the file was missing and the user let it go (--forget-missing),
    // or it moved to another path. Its path is then as good as never recorded,
    // until a file turns up there.
    bool forgotten = false;
    std::string error; // the error text as the file's line shows it; empty when passed
    bool strict = false;
    int64_t checkedAt = 0; // seconds since 1970-01-01 00:00 UTC
    std::string version;   // of the program that checked
    // How the file stood against its last record; none in rows of records
    // older than the column, and in a forgotten row unless it moved.
    std::optional<FileChange> change;
    std::optional<std::string> movedFrom; // for a move: the path its bytes were last accepted at
    int64_t runId = 0;                    // the run that made the row; 0 when unknown
    // The verdict rules the check was made under (CStreamCheck::RulesVersion);
    // empty in rows older than the column, which no later check relies on.
    std::string rules;
    std::optional<CheckProof> proof; // for a check that read the file; none in older rows
    bool operator==(const CheckRecord&) const = default;
};

// The kinds of run that check nothing (RunRecord::kind).
inline constexpr std::string_view kRestoreRun = "restore";
inline constexpr std::string_view kLetGoRun = "let go";

// One run of vellark-cli with a record: who ran what, where, and how it ended.
struct RunRecord {
    int64_t id = 0;
    int64_t startedAt = 0;
    std::optional<int64_t> endedAt; // none while it runs, and after a crash
    std::string host;
    std::string user;
    std::string version;
    std::string options;            // the command line's options, passwords taken out
    std::vector<std::string> roots; // the folders it judged, recorded form
    std::string machine;            // --machine, or the host name; empty in older records
    std::string share;              // "K/N" for a run of one share, else empty
    std::string shareRule;          // the rule that split the tree (kShareRule); empty in older records
    // The host's own identity (its machine id, or its name where it has none),
    // which tells a host replaced under the same name from a typo; empty in
    // older records.
    std::string hostId;
    // The host whose machine name this run took over on purpose; empty when none.
    std::string tookOverFrom;
    // Empty for a run that checked files; kRestoreRun or kLetGoRun for one
    // that only restored files or let them go, which is no check of the
    // machine's copies.
    std::string kind;
    struct Outcome {
        // `changed` counts the changes behind the file system's back, and
        // `edited` the edits; a run of an older record kept no `edited`, and
        // counted both kinds in `changed`.
        size_t files = 0, failed = 0, newFiles = 0, changed = 0, moved = 0, missing = 0, unchanged = 0;
        std::optional<size_t> edited;
        int exitStatus = 0;
        bool stopped = false;
        bool cutShort = false; // --for ended it before every file was seen
    };
    std::optional<Outcome> outcome; // none until the run ends
};

// One restore of a damaged or missing file from a good copy, as the record
// keeps it beside the run that made it.
struct RestoreRecord {
    int64_t runId = 0;            // the run that made it; set by the store on write
    std::string path;             // the restored file, recorded form (exact bytes)
    std::string sourceMachine;    // the machine the good copy was on
    std::string sourcePath;       // its path there, recorded form
    std::optional<Sha256> sha256; // the accepted digest the bytes had
    int64_t at = 0;               // seconds since the epoch
    std::string outcome;          // "restored", or what stopped it: "target changed", "other bytes", ...
    std::string detail;           // restored: what of the copy's owner, mode and time was not kept; else why
};

// "YYYY-MM-DD" of a time in seconds since the epoch, in UTC.
std::string UtcDate(int64_t secondsSinceEpoch);

// Seconds since the epoch now, for CheckRecord::checkedAt.
int64_t UtcNow();

#pragma once

#include "fixity/FixityRecord.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// How a file stands against its last record.
enum class FileChange {
    New,       // no record of its path, or its file was forgotten
    Unchanged, // size and modification time as recorded, and the same bytes as far as known
    Edited,    // size or modification time changed: a retagging, a re-encoding; recorded anew, not failed
    // Same size and modification time but other bytes: bit rot, or a copy gone bad
    // that kept the times. The caller fails it with ERROR_CHANGED_SINCE_LAST_CHECK.
    ChangedBehindBack,
};

// For an edited file: whether the audio changed too, by the stream's MD5 signature.
enum class AudioChange {
    Same,
    Changed,
    Unknown, // a signature is missing on either side, or the file was not edited
};

struct FileComparison {
    FileChange change = FileChange::New;
    AudioChange audio = AudioChange::Unknown;
    bool operator==(const FileComparison&) const = default;
};

// Compares a file as just checked (`now`: identity, SHA-256, MD5 signature)
// with its last record. Device and inode are not compared: a file restored from
// a backup with its times is the same file when its bytes are. A SHA-256 that
// is missing on either side (the file could not be read) proves no change.
FileComparison CompareWithLast(const std::optional<CheckRecord>& last, const CheckRecord& now);

// The files recorded under a folder (each path once, as FixityStore::LatestUnder
// gives them) that its scan no longer found, and that were not forgotten. Nothing is missing when the scan
// did not run to its end (a stopped run), and nothing below a folder the scan
// could not read. `seen` and `unreadableFolders` are in recorded form
// (RecordPath.h); the result keeps the order of `recorded`.
std::vector<std::string> MissingFiles(const std::vector<CheckRecord>& recorded,
                                      const std::unordered_set<std::string>& seen,
                                      const std::vector<std::string>& unreadableFolders, bool scannedToEnd);

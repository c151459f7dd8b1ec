#pragma once

#include "fixity/FileState.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// For an edited file: whether the audio changed too, by the stream's MD5 signature.
enum class AudioChange {
    Same,
    Changed,
    Unknown, // a signature is missing on either side, or the file was not edited
};

struct FileComparison {
    FileChange change = FileChange::New;
    AudioChange audio = AudioChange::Unknown;
    // An unchanged file whose modification time is new: a touch, or a copy
    // made without its times, over the same bytes.
    bool touched = false;
    bool operator==(const FileComparison&) const = default;
};

// Compares a file as just checked (`now`: identity, SHA-256, MD5 signature)
// with its last record. Device and inode are not compared: a file restored from
// a backup with its times is the same file when its bytes are. Only a new
// modification time makes an edit: a size or bytes that changed under a kept
// time changed behind the file system's back, whatever its size. A new time
// over the same bytes is a touch. A SHA-256 that is missing on either side
// (the file could not be read) proves no change of the bytes.
FileComparison CompareWithLast(const std::optional<CheckRecord>& last, const CheckRecord& now);

// The files recorded under a folder (each path once, as FixityStore::RecordedUnder
// gives them) that its scan no longer found, and that were not forgotten.
// Nothing is missing when the scan did not run to its end (a stopped run), and
// nothing below a folder the scan could not read. `seen` and
// `unreadableFolders` are in recorded form (RecordPath.h); the result keeps
// the order of `recorded`.
std::vector<const RecordedFile*> MissingFiles(const std::vector<RecordedFile>& recorded,
                                              const std::unordered_set<std::string>& seen,
                                              const std::vector<std::string>& unreadableFolders, bool scannedToEnd);

// The whole folders two paths share: "/a/b/c.flac" and "/a/bx/d.flac" share
// "/a/" (3 bytes), "/a/b/c.flac" and "/a/b/d.flac" share "/a/b/" (5).
size_t CommonFolderLength(std::string_view a, std::string_view b);

// Finds where a file that turned up came from: the recorded file whose last
// accepted bytes it holds, among those that are gone, or that hold other
// bytes now (a swap). Each such file is the origin of one move at most. Where
// several share the digest, the one whose path shares the longest folder
// prefix with the new path is taken, then the first by the paths' bytes; the
// files that turn up are paired in the order they are reported.
class MoveOrigins {
public:
    // `movedAway` is asked, only when a digest matches, whether a file that
    // is still there holds other bytes than those it last had accepted.
    explicit MoveOrigins(std::function<bool(const RecordedFile&)> movedAway);
    // A recorded file that may have moved: gone (`gone`), or still there.
    void Add(const RecordedFile& file, bool gone);
    struct Origin {
        const RecordedFile* file;
        bool gone;
        bool taken = false;
    };
    // The origin of a file at `path` whose bytes have this digest, taken so
    // that it is no one else's; none when it came from nowhere recorded.
    std::optional<Origin> Take(std::string_view path, const Sha256& digest);
    // Whether a gone file was taken as a move's origin.
    bool Taken(const RecordedFile& file) const;

private:
    std::function<bool(const RecordedFile&)> m_movedAway;
    // Every recorded file by the digest of its accepted bytes, sorted at the
    // first Take: 48 bytes a file, where a map of lists took three times that.
    std::vector<std::pair<Sha256, Origin>> m_byDigest;
    bool m_sorted = false;
    std::unordered_set<const RecordedFile*> m_taken;
};

#pragma once

#include "fixity/ArchiveReport.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Which of one machine's damaged or missing copies can be restored, and from
// which good copy, as a report over the records finds them. Pure data: what
// the file system holds now is asked through `Present`, so that the rules can
// be read and tried apart from the disk.

// One copy to restore: its bytes are to become `source`'s, whose digest is
// `target.content`.
struct RestoreStep {
    const ReportCopy* target = nullptr;
    const ReportCopy* source = nullptr;
    bool local = false;     // the good copy is on this machine, read directly
    Sha256 digest{};        // what the restored bytes must hash to: the source's accepted bytes
    bool sameAudio = false; // the source holds the same audio, its tags perhaps not
};

enum class Refusal {
    OutsideRoots,   // not below any folder the machine's latest run judged, or not a recorded path
    NoGoodCopy,     // no good copy of its content is left
    SameAudioOnly,  // no good copy, but one of the same audio, used only when asked
    DiskNotMounted, // missing, below a root that holds none of its recorded files now
    FolderGone,     // missing, and its folder is not there
};

struct Unrestorable {
    const ReportCopy* copy = nullptr;
    Refusal refusal = Refusal::NoGoodCopy;
    std::string root;                      // for DiskNotMounted: the root, recorded form
    const ReportCopy* sameAudio = nullptr; // for SameAudioOnly
};

struct RestorePlan {
    std::vector<RestoreStep> steps;
    std::vector<Unrestorable> refused;
    size_t withoutGoodCopy = 0;
};

struct PlanFileSystem {
    // Something is at `path` (lstat succeeds), a file or not.
    std::function<bool(std::string_view path)> present;
    // `path` is a folder (followed as a restore would write into it).
    std::function<bool(std::string_view path)> folder;
};

// The plan for the bad copies of `machine` (its name in the report). A copy
// outside every folder the machine's latest run judged, or whose path is not
// in recorded form, is refused: a record is input, and a path in it must not
// lead a write anywhere else. A missing file is restored only into a folder
// that exists, below a root that still holds some of its recorded files: a
// root that lost every file is a disk that may not be mounted, and writing
// into it would put the disk's files onto the file system beneath.
// A copy with no good copy is restored from one of the same audio
// (ArchiveReport::SameAudioFor) only with `sameAudio`.
RestorePlan PlanRestore(const ArchiveReport& report, std::string_view machine, const PlanFileSystem& fileSystem,
                        bool sameAudio = false);

// Whether `path` is absolute, with no empty, "." or ".." name on the way: the
// form every recorded path has.
bool InRecordedForm(std::string_view path);

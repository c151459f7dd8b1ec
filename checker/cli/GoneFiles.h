#pragma once

#include "fixity/FixityCompare.h"
#include "fixity/FixityRecord.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class FixityStore;

// A folder a run with a record judges as a whole: every file recorded below it
// that the run did not find there is gone.
struct JudgedRoot {
    std::string named;     // as the user named it
    std::string recorded;  // its recorded form
    bool vanished = false; // the folder itself is gone: unmounted, deleted
};

// The recorded files below the judged folders that a run no longer finds where
// they were: the origins of moves while the run goes on, and the files missing
// once it has seen everything. Only files a scan of their folder would queue
// are weighed: one named on its own in a hidden folder is not missed later.
class GoneFiles {
public:
    // Reads the states below each root, one pass per root. `seen` is every
    // file the run queued, `unreadable` the folders its scans could not read;
    // both in recorded form. Throws FixityStoreError.
    GoneFiles(const FixityStore& store, std::vector<JudgedRoot> roots, const std::unordered_set<std::string>& seen,
              const std::vector<std::string>& unreadable);

    // The state of a recorded file below the roots that their scan would
    // queue; none for any other path. It lasts as long as this.
    const FileState* Find(std::string_view path) const;

    MoveOrigins& Origins() { return m_origins; }

    struct Missing {
        const RecordedFile* file;
        size_t root; // in Roots()
    };
    // The gone files that no move took, each once, in the order of the roots
    // and of their paths' bytes.
    std::vector<Missing> StillMissing() const;
    const std::vector<JudgedRoot>& Roots() const { return m_roots; }
    // The roots (in Roots()) that are there but hold none of the files
    // recorded below them, none of which moved: a disk whose mount point is
    // left as an empty folder looks so.
    std::vector<size_t> EmptiedRoots() const;
    // Whether a root's files were recorded on another device than the one
    // its folder is on now.
    bool OnAnotherDevice(size_t root) const;

private:
    std::vector<JudgedRoot> m_roots;
    std::vector<std::vector<RecordedFile>> m_recorded; // by root; a file below two roots is under the first
    std::vector<std::vector<const RecordedFile*>> m_gone;
    std::unordered_map<std::string_view, const RecordedFile*> m_byPath;
    MoveOrigins m_origins;
};

// "vellark-cli: no recorded file of 'ROOT' is there; is its disk mounted?",
// once for each root that lost every file; where the folder now sits on
// another device than its files were recorded on, a second line says so, as
// a hint only: device numbers change with USB, LVM and network mounts.
std::string EmptiedRootNotes(const GoneFiles& gone);

// What standard error says of the missing files: a line per file, or, for a
// folder that is gone with more than ten, one line with their number.
std::string MissingNotes(const GoneFiles& gone, const std::vector<GoneFiles::Missing>& missing, bool forgotten);

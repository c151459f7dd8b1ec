#pragma once

#include "fixity/FileState.h"
#include "fixity/FixityCompare.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class FixityStore;

// Every rule of the fixity record, once: how a check changes a file's state,
// and what a state says of the file's next check. The stores keep states and
// history as they are given, in any of their dialects; no rule lives there.

// The state after `check`, from the state before it (none for a path never
// recorded).
FileState Advance(const std::optional<FileState>& before, const CheckRecord& check);

// Whether a check of an earlier version adopted a change behind the file
// system's back as an edit: recorded as edited, its size another than the
// check before it, its modification time the same. Such a file's accepted
// bytes may be damage; an edit is a new modification time now.
bool EditUnderKeptTime(const CheckRecord& before, const CheckRecord& check);

// The history entry a check makes: a check that proved unchanged bytes by
// their digest alone adds only its date.
HistoryEntry EntryOf(const CheckRecord& check);

// The check a new one is compared with: the latest that did not find the bytes
// changed behind the file system's back, as such a finding about the record
// itself does not become the state later checks are weighed against.
std::optional<CheckRecord> Comparable(const FileState& state);

// The latest pass (with `strict`, the latest strict pass) when it was of a
// file of this identity and nothing recorded since puts it in doubt: every
// later check saw the same identity and bytes and none failed (a strict
// failure is no doubt for a check without `strict`). A file it names need not
// be read again; its date is that of "OK (unchanged since ...)".
std::optional<CheckSnapshot> UndisputedPass(const FileState& state, const FileIdentity& identity, bool strict);

// The latest check, when it passed with a digest under `rules`, in this mode or
// a stricter one: the proof a file of the same size, time and bytes may pass
// on without decoding, and whose date tells whether it is due again.
std::optional<CheckRecord> ProofUnder(const FileState& state, std::string_view rules, bool strict);

// Whether a file holds the bytes its path last had accepted: it is that file,
// unchanged or touched, and never another's that moved there.
bool HoldsAcceptedBytes(const FileState& state, const std::optional<Sha256>& digest);

// Whether a file whose latest check failed is back at its accepted bytes.
bool RestoredToAccepted(const FileState& state, const std::optional<Sha256>& digest);

// How a file as just checked stands against its state (none for a path never
// recorded): CompareWithLast with Comparable(state), except that a path's own
// accepted bytes are never an edit, nor changed, nor a move from a copy
// elsewhere: unchanged, touched when its time is new, and restored when its
// latest check failed.
struct Weighing {
    FileComparison comparison;
    std::optional<CheckRecord> last; // the check compared with
    bool restored = false;
};
Weighing Weigh(const std::optional<FileState>& before, const CheckRecord& now);

// Whether a state is that of a path let go (forgotten, or moved away).
inline bool LetGo(const FileState& state)
{
    return state.latest.forgotten;
}

// The oldest last pass among the recorded paths not let go nor found missing
// since their latest check, and its path; 0
// for a path that never passed. None in an empty record.
std::optional<std::pair<int64_t, std::string>> OldestProof(const FixityStore& store);

// Reads a state, advances it by `check` and saves it: for a caller that does not
// hold the state already (a forgotten row, a test).
void RecordCheck(FixityStore& store, const CheckRecord& check);

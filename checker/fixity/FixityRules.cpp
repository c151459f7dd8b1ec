/*
 * Folds each check of a path into a FileState and answers, from that state, what the next check is
 * compared with, which pass still stands and whether bytes are the accepted ones. Advance keeps
 * three things: the latest check, the accepted bytes, and a compact byte string of derived
 * snapshots (basis, latest pass, latest strict pass, two doubt flags). Every query decodes that
 * string through DerivedOf, so Encoded and DerivedOf must keep one layout. Weigh wraps
 * CompareWithLast, and RecordCheck and OldestProof are the only parts here that touch a
 * FixityStore.
 */
#include "fixity/FixityRules.h"

#include "fixity/FixityStore.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace {

// What a state keeps beyond its latest check and accepted bytes.
struct Derived {
    // The latest check that did not find the bytes changed behind the file
    // system's back: what the next check is compared with.
    std::optional<CheckSnapshot> basis;
    // The latest pass with a digest, in any mode and in strict mode, and
    // whether a later check put it in doubt.
    std::optional<CheckSnapshot> pass, strictPass;
    // A doubt stays set through any number of later checks and is cleared only by a new pass of
    // the same kind.
    bool passDoubted = false, strictPassDoubted = false;
};

// Declared ahead because Advance and the queries use them; both are defined in the same unnamed
// namespace further down, beside the byte layout.
Derived DerivedOf(const FileState& state);
std::string Encoded(const Derived& derived, const CheckRecord& latest);

// Keeps only the fields later comparisons need; path, error, change, rules, proof, version and
// runId are dropped.
CheckSnapshot SnapshotOf(const CheckRecord& check)
{
    return {check.identity, check.sha256,    check.md5,    check.md5Verified,
            check.passed,   check.forgotten, check.strict, check.checkedAt};
}

// A pass whose bytes could not all be read has no digest, so it can neither set accepted bytes nor
// serve as a proof.
bool PassedWithDigest(const CheckRecord& check)
{
    return check.passed && !check.forgotten && check.sha256.has_value();
}

// A later check that saw another file, or other bytes, than a pass did.
bool Differs(const CheckRecord& later, const CheckSnapshot& pass)
{
    return later.identity != pass.identity || later.sha256 != pass.sha256;
}

} // namespace

// A failed check keeps the earlier accepted bytes, which lets a later check find the file
// restored. For example: a pass with digest A, then a failure reading B, leaves accepted at A and
// passDoubted true, because B differs from the pass.
FileState Advance(const std::optional<FileState>& before, const CheckRecord& check)
{
    Derived next = before ? DerivedOf(*before) : Derived{};
    std::optional<AcceptedBytes> accepted = before ? before->accepted : std::nullopt;
    const CheckSnapshot snapshot = SnapshotOf(check);
    // A ChangedBehindBack finding is not made the basis, so the next check is still weighed
    // against the last trusted state rather than the damage.
    if (check.change != FileChange::ChangedBehindBack)
        next.basis = snapshot;
    if (check.forgotten)
        accepted.reset();
    else if (PassedWithDigest(check))
        accepted = AcceptedBytes{*check.sha256, check.checkedAt};

    const bool pass = PassedWithDigest(check);
    if (pass) {
        next.pass = snapshot;
        next.passDoubted = false;
    } else if (next.pass) {
        // A failure found without `strict` puts any pass in doubt; a strict
        // one only a strict pass.
        next.passDoubted = next.passDoubted || Differs(check, *next.pass) || (!check.passed && !check.strict);
    }
    if (pass && check.strict) {
        next.strictPass = snapshot;
        next.strictPassDoubted = false;
    } else if (next.strictPass) {
        next.strictPassDoubted = next.strictPassDoubted || Differs(check, *next.strictPass) || !check.passed;
    }
    return FileState{check, accepted, Encoded(next, check)};
}

// Proof only for a digest-only pass of unchanged bytes at the same path; a move, a decode or any
// other change is a full Check entry.
HistoryEntry EntryOf(const CheckRecord& check)
{
    const bool provenAgain = check.passed && !check.forgotten && check.proof == CheckProof::Bytes
        && check.change == FileChange::Unchanged && !check.movedFrom;
    return provenAgain ? HistoryEntry::Proof : HistoryEntry::Check;
}

// Rebuilds a CheckRecord from the basis snapshot; fields a snapshot does not keep (error, change,
// rules, proof) stay at their defaults, and the path is the latest check's.
std::optional<CheckRecord> Comparable(const FileState& state)
{
    const std::optional<CheckSnapshot> found = DerivedOf(state).basis;
    if (!found)
        return std::nullopt;
    const CheckSnapshot& basis = *found;
    CheckRecord check;
    check.path = state.latest.path;
    check.identity = basis.identity;
    check.sha256 = basis.sha256;
    check.md5 = basis.md5;
    check.md5Verified = basis.md5Verified;
    check.passed = basis.passed;
    check.forgotten = basis.forgotten;
    check.strict = basis.strict;
    check.checkedAt = basis.checkedAt;
    return check;
}

std::optional<CheckSnapshot> UndisputedPass(const FileState& state, const FileIdentity& identity, bool strict)
{
    const Derived derived = DerivedOf(state);
    const std::optional<CheckSnapshot>& pass = strict ? derived.strictPass : derived.pass;
    const bool doubted = strict ? derived.strictPassDoubted : derived.passDoubted;
    // A pass of another identity is no pass for this file, even when undoubted.
    if (!pass || doubted || pass->identity != identity)
        return std::nullopt;
    return pass;
}

std::optional<CheckRecord> ProofUnder(const FileState& state, std::string_view rules, bool strict)
{
    const CheckRecord& latest = state.latest;
    // Only the latest check can prove; empty rules, from rows older than the column, never match.
    // A strict request needs a strict check, while a non-strict one accepts either.
    if (!PassedWithDigest(latest) || latest.rules.empty() || latest.rules != rules || (strict && !latest.strict))
        return std::nullopt;
    return latest;
}

bool HoldsAcceptedBytes(const FileState& state, const std::optional<Sha256>& digest)
{
    // A missing digest, from a file not fully read, never matches.
    return !LetGo(state) && state.accepted && digest && state.accepted->sha256 == *digest;
}

bool RestoredToAccepted(const FileState& state, const std::optional<Sha256>& digest)
{
    return !state.latest.passed && HoldsAcceptedBytes(state, digest);
}

Weighing Weigh(const std::optional<FileState>& before, const CheckRecord& now)
{
    Weighing weighing;
    weighing.last = before ? Comparable(*before) : std::nullopt;
    FileComparison& comparison = weighing.comparison;
    comparison = CompareWithLast(weighing.last, now);
    // The plain comparison stands for a new path, or when the bytes are not the path's accepted
    // ones.
    if (!before || comparison.change == FileChange::New || !HoldsAcceptedBytes(*before, now.sha256))
        return weighing;
    // Touched only when the comparison did not already say unchanged and the time differs from the
    // compared check. For example, a file put back at its accepted digest with a new time may
    // compare as Edited; it becomes Unchanged, touched, and restored if the latest check failed.
    comparison.touched = comparison.touched
        || (comparison.change != FileChange::Unchanged && weighing.last
            && weighing.last->identity.mtimeNs != now.identity.mtimeNs);
    comparison.change = FileChange::Unchanged;
    comparison.audio = AudioChange::Unknown;
    weighing.restored = RestoredToAccepted(*before, now.sha256);
    return weighing;
}

std::optional<std::pair<int64_t, std::string>> OldestProof(const FixityStore& store)
{
    // A file found missing by a run later than its latest check is not there
    // to be proven: it is no rolling check's next file.
    std::unordered_map<std::string, int64_t> lastMissed;
    // Keeps the highest run id per path, so only the latest run that missed it counts.
    store.ReadMissing([&](int64_t runId, std::string_view path) {
        int64_t& run = lastMissed[std::string(path)];
        run = std::max(run, runId);
    });
    std::optional<std::pair<int64_t, std::string>> oldest;
    store.ReadEveryState([&](const FileState& state) {
        if (LetGo(state))
            return;
        if (const auto missed = lastMissed.find(state.latest.path);
            missed != lastMissed.end() && missed->second > state.latest.runId)
            return;
        // A path with no accepted bytes counts as proven at 0, so it sorts before any real date;
        // on a tie the strict comparison keeps the first path in byte order.
        const int64_t proven = state.accepted ? state.accepted->checkedAt : 0;
        if (!oldest || proven < oldest->first)
            oldest = std::make_pair(proven, state.latest.path);
    });
    return oldest;
}

void RecordCheck(FixityStore& store, const CheckRecord& check)
{
    store.Save(Advance(store.State(check.path), check), EntryOf(check));
}

// The derived part of a state, as bytes: a format byte, then each snapshot as
// a tag (0 none, 1 the latest check's, 2 one of its own that follows), then
// the two doubts. Most states are their latest check's throughout: 6 bytes.
namespace {

// Written first and checked on reading, so bytes of any other leading value are not read as
// snapshots.
constexpr uint8_t kFormat = 1;
enum : uint8_t { kNone = 0, kLatest = 1, kOwn = 2 };

// Fixed eight bytes, least significant first; Reader::Int reads the same order back.
void PutInt(std::string& out, uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

template <size_t N> void PutDigest(std::string& out, const std::optional<std::array<uint8_t, N>>& digest)
{
    out += static_cast<char>(digest ? 1 : 0);
    if (digest)
        out.append(reinterpret_cast<const char*>(digest->data()), N);
}

// A kOwn snapshot is four identity integers, two digests each led by a presence byte, one flag
// byte and checkedAt: at most 92 bytes with its tag.
void PutSnapshot(std::string& out, const std::optional<CheckSnapshot>& snapshot, const CheckSnapshot& latest)
{
    if (!snapshot) {
        out += static_cast<char>(kNone);
        return;
    }
    if (*snapshot == latest) {
        out += static_cast<char>(kLatest);
        return;
    }
    out += static_cast<char>(kOwn);
    PutInt(out, snapshot->identity.device);
    PutInt(out, snapshot->identity.inode);
    PutInt(out, static_cast<uint64_t>(snapshot->identity.size));
    PutInt(out, static_cast<uint64_t>(snapshot->identity.mtimeNs));
    PutDigest(out, snapshot->sha256);
    PutDigest(out, snapshot->md5);
    out += static_cast<char>((snapshot->md5Verified ? 1 : 0) | (snapshot->passed ? 2 : 0)
                             | (snapshot->forgotten ? 4 : 0) | (snapshot->strict ? 8 : 0));
    PutInt(out, static_cast<uint64_t>(snapshot->checkedAt));
}

// A read past the end yields zeros and marks the reader bad, so a decode runs to its end and is
// judged once by Good().
class Reader {
public:
    explicit Reader(std::string_view bytes)
        : m_bytes(bytes)
    {
    }
    bool Good() const { return m_good; }
    uint8_t Byte()
    {
        if (m_bytes.empty()) {
            m_good = false;
            return 0;
        }
        const uint8_t byte = static_cast<uint8_t>(m_bytes.front());
        m_bytes.remove_prefix(1);
        return byte;
    }
    uint64_t Int()
    {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 8)
            value |= static_cast<uint64_t>(Byte()) << shift;
        return value;
    }
    template <size_t N> std::optional<std::array<uint8_t, N>> Digest()
    {
        // Any nonzero presence byte counts as present.
        if (Byte() == 0)
            return std::nullopt;
        if (m_bytes.size() < N) {
            m_good = false;
            return std::nullopt;
        }
        std::array<uint8_t, N> digest;
        std::memcpy(digest.data(), m_bytes.data(), N);
        m_bytes.remove_prefix(N);
        return digest;
    }
    std::optional<CheckSnapshot> Snapshot(const CheckSnapshot& latest)
    {
        switch (Byte()) {
        case kNone:
            return std::nullopt;
        case kLatest:
            return latest;
        case kOwn:
            break;
        default:
            m_good = false;
            return std::nullopt;
        }
        CheckSnapshot snapshot;
        snapshot.identity.device = Int();
        snapshot.identity.inode = Int();
        snapshot.identity.size = static_cast<int64_t>(Int());
        snapshot.identity.mtimeNs = static_cast<int64_t>(Int());
        snapshot.sha256 = Digest<32>();
        snapshot.md5 = Digest<16>();
        const uint8_t flags = Byte();
        snapshot.md5Verified = (flags & 1) != 0;
        snapshot.passed = (flags & 2) != 0;
        snapshot.forgotten = (flags & 4) != 0;
        snapshot.strict = (flags & 8) != 0;
        snapshot.checkedAt = static_cast<int64_t>(Int());
        return snapshot;
    }

private:
    std::string_view m_bytes;
    bool m_good = true;
};

// The order basis, pass, strictPass, doubts must match DerivedOf exactly.
std::string Encoded(const Derived& derived, const CheckRecord& latestCheck)
{
    const CheckSnapshot latest = SnapshotOf(latestCheck);
    std::string out;
    out += static_cast<char>(kFormat);
    PutSnapshot(out, derived.basis, latest);
    PutSnapshot(out, derived.pass, latest);
    PutSnapshot(out, derived.strictPass, latest);
    out += static_cast<char>((derived.passDoubted ? 1 : 0) | (derived.strictPassDoubted ? 2 : 0));
    return out;
}

Derived DerivedOf(const FileState& state)
{
    const CheckSnapshot latest = SnapshotOf(state.latest);
    // An empty string fails its first Byte(), so a state with no derived bytes falls back to the
    // latest check below.
    Reader reader(state.derived);
    Derived decoded;
    if (reader.Byte() == kFormat) {
        decoded.basis = reader.Snapshot(latest);
        decoded.pass = reader.Snapshot(latest);
        decoded.strictPass = reader.Snapshot(latest);
        const uint8_t doubts = reader.Byte();
        decoded.passDoubted = (doubts & 1) != 0;
        decoded.strictPassDoubted = (doubts & 2) != 0;
    }
    if (!reader.Good()) {
        // Bytes that do not read trust nothing but the latest check: the
        // next check compares with it, and no pass is taken unread.
        return Derived{latest, std::nullopt, std::nullopt, false, false};
    }
    return decoded;
}

} // namespace

// For example, a check before it of size 1000 at time T, then a check recorded Edited at size 1200
// and the same T, returns true; a forgotten check before it never counts.
bool EditUnderKeptTime(const CheckRecord& before, const CheckRecord& check)
{
    return check.change == FileChange::Edited && !before.forgotten && check.identity.mtimeNs == before.identity.mtimeNs
        && check.identity.size != before.identity.size;
}

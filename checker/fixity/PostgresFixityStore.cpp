#include "fixity/PostgresFixityStore.h"

#include "fixity/FixityRules.h"
#include "fixity/RecordShape.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <endian.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
using Error = FixityStoreError;

// The schema this program writes, numbered as the SQLite record's is.
constexpr int kSchemaVersion = 6;
// The schema whose step made the states from the history.
constexpr int kStatesSchema = 5;
// "VLRK": the first key of the advisory locks a record takes.
constexpr int kLockSpace = 0x564C524B;

// Made in an empty database, in one transaction. Paths, digests and texts
// that hold paths (the options, the error texts) are bytea: bytes, whatever
// the database's encoding.
constexpr const char* kSchema = R"sql(
CREATE TABLE vellark_record (
    key text PRIMARY KEY,
    value text NOT NULL
);
CREATE TABLE runs (
    id bigserial PRIMARY KEY,
    machine text NOT NULL,
    started_at bigint NOT NULL,
    ended_at bigint,
    host text NOT NULL,
    "user" text NOT NULL,
    version text NOT NULL,
    options bytea NOT NULL,
    share text,
    files bigint,
    failed bigint,
    new bigint,
    changed bigint,
    moved bigint,
    missing bigint,
    unchanged bigint,
    exit_status integer,
    stopped boolean
);
CREATE TABLE run_roots (
    id bigserial PRIMARY KEY,
    run_id bigint NOT NULL REFERENCES runs (id),
    root bytea NOT NULL
);
CREATE TABLE checks (
    id bigserial PRIMARY KEY,
    machine text NOT NULL,
    path bytea NOT NULL,
    device bigint NOT NULL,
    inode bigint NOT NULL,
    size bigint NOT NULL,
    mtime_ns bigint NOT NULL,
    sha256 bytea,
    md5 bytea,
    md5_verified boolean NOT NULL,
    verdict text NOT NULL CHECK (verdict IN ('ok', 'failed', 'forgotten')),
    error bytea NOT NULL,
    strict boolean NOT NULL,
    checked_at bigint NOT NULL,
    version text NOT NULL,
    change text CHECK (change IN ('new', 'unchanged', 'edited', 'changed', 'moved')),
    moved_from bytea,
    run_id bigint REFERENCES runs (id),
    rules text,
    proof text CHECK (proof IN ('decoded', 'bytes'))
);
CREATE INDEX checks_by_path ON checks (machine, path, id);
CREATE TABLE missing (
    id bigserial PRIMARY KEY,
    run_id bigint NOT NULL REFERENCES runs (id),
    path bytea NOT NULL
);
)sql";

// 5: the state of each recorded file beside the history, made from the
// history in the same transaction; a check that only proves the bytes
// unchanged adds a row to `proofs`, not to `checks`.
constexpr const char* kStatesTables = R"sql(
CREATE TABLE files (
    id bigserial PRIMARY KEY,
    machine text NOT NULL,
    path bytea NOT NULL,
    device bigint NOT NULL,
    inode bigint NOT NULL,
    size bigint NOT NULL,
    mtime_ns bigint NOT NULL,
    sha256 bytea,
    md5 bytea,
    md5_verified boolean NOT NULL,
    verdict text NOT NULL CHECK (verdict IN ('ok', 'failed', 'forgotten')),
    error bytea NOT NULL,
    strict boolean NOT NULL,
    checked_at bigint NOT NULL,
    version text NOT NULL,
    change text CHECK (change IN ('new', 'unchanged', 'edited', 'changed', 'moved')),
    moved_from bytea,
    run_id bigint REFERENCES runs (id),
    rules text,
    proof text CHECK (proof IN ('decoded', 'bytes')),
    accepted_sha256 bytea,
    accepted_at bigint,
    derived bytea NOT NULL,
    UNIQUE (machine, path)
);
CREATE TABLE proofs (
    id bigserial PRIMARY KEY,
    file_id bigint NOT NULL REFERENCES files (id),
    run_id bigint REFERENCES runs (id),
    checked_at bigint NOT NULL
);
)sql";
// 6: the record's own identity, so that one record reached twice is known
// as one; each run's host identity, a machine name taken over on purpose and
// the rule that split the tree; edits counted apart from changes behind the
// file system's back, and a run --for cut short; the restores made from good
// copies. A path of any length: a btree entry holds about 2,700 bytes, so a
// state is found by its path's first 1,024 bytes and its digest, an index
// whose order is still the paths' order.
constexpr const char* kSixthStep = R"sql(
ALTER TABLE runs ADD COLUMN edited bigint, ADD COLUMN cut_short boolean, ADD COLUMN host_id text,
    ADD COLUMN took_over_from text, ADD COLUMN share_rule text, ADD COLUMN kind text;
CREATE TABLE restores (
    id bigserial PRIMARY KEY,
    run_id bigint REFERENCES runs (id),
    machine text NOT NULL,
    path bytea NOT NULL,
    source_machine text NOT NULL,
    source_path bytea NOT NULL,
    sha256 bytea,
    restored_at bigint NOT NULL,
    outcome text NOT NULL,
    detail text
);
ALTER TABLE files DROP CONSTRAINT IF EXISTS files_machine_path_key;
CREATE UNIQUE INDEX files_by_path ON files (machine, substr(path, 1, 1024), sha256(path));
INSERT INTO vellark_record (key, value) VALUES ('identity', gen_random_uuid()::text);
)sql";
// The key a state is found by, as files_by_path indexes it; $N is its path.
constexpr const char* kPathKey = "(machine, substr(path, 1, 1024), sha256(path))";

// What a reader of an older record, which it does not bring up to date, reads
// the states from: the table of the states, in its own session, where it can
// refer to no table of the record.
std::string TemporaryStates()
{
    std::string sql = kStatesTables;
    sql.erase(sql.find("CREATE TABLE proofs"));
    sql.replace(sql.find("CREATE TABLE files"), 18, "CREATE TEMP TABLE files");
    sql.erase(sql.find(" REFERENCES runs (id)"), 21);
    return sql + "CREATE UNIQUE INDEX ON files " + kPathKey + ";";
}

constexpr const char* kColumns = "path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, "
                                 "strict, checked_at, version, change, moved_from, run_id, rules, proof";
constexpr int kColumnCount = 18;
constexpr const char* kStateColumns
    = "path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, strict, checked_at, version, "
      "change, moved_from, run_id, rules, proof, accepted_sha256, accepted_at, derived";

// Saves a state: its machine and columns are $1 to $22, its latest check's
// $1 to $19. What the history gets is added in the same statement.
std::string SaveStateSql()
{
    std::string set;
    for (const char* column : {"device",  "inode", "size",   "mtime_ns",        "sha256",      "md5",    "md5_verified",
                               "verdict", "error", "strict", "checked_at",      "version",     "change", "moved_from",
                               "run_id",  "rules", "proof",  "accepted_sha256", "accepted_at", "derived"})
        set += std::string(set.empty() ? "" : ", ") + column + " = excluded." + column;
    return std::string("INSERT INTO files (machine, ") + kStateColumns
        + ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, "
          "$21, $22) ON CONFLICT "
        + std::string(kPathKey) + " DO UPDATE SET " + set + " RETURNING id";
}

// OIDs of the types bound.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kText = 25, kInt4 = 23;

// One statement's parameters, all in binary form.
class Params {
public:
    Params& Bytes(std::string_view bytes, Oid type = kBytea)
    {
        m_values.emplace_back(bytes);
        m_types.push_back(type);
        m_null.push_back(false);
        return *this;
    }
    Params& Text(std::string_view text) { return Bytes(text, kText); }
    Params& Int(int64_t value)
    {
        const uint64_t big = htobe64(static_cast<uint64_t>(value));
        return Bytes(std::string_view(reinterpret_cast<const char*>(&big), 8), kInt8);
    }
    Params& Int4(int32_t value)
    {
        const uint32_t big = htobe32(static_cast<uint32_t>(value));
        return Bytes(std::string_view(reinterpret_cast<const char*>(&big), 4), kInt4);
    }
    Params& Bool(bool value) { return Bytes(value ? std::string_view("\1", 1) : std::string_view("\0", 1), kBool); }
    Params& Null(Oid type)
    {
        m_values.emplace_back();
        m_types.push_back(type);
        m_null.push_back(true);
        return *this;
    }
    template <size_t N> Params& Digest(const std::optional<std::array<uint8_t, N>>& digest)
    {
        if (!digest)
            return Null(kBytea);
        return Bytes(std::string_view(reinterpret_cast<const char*>(digest->data()), N));
    }
    Params& MaybeText(std::string_view text) { return text.empty() ? Null(kText) : Text(text); }

    int Count() const { return static_cast<int>(m_values.size()); }
    const Oid* Types() const { return m_types.data(); }
    // Pointers into the values, valid while the Params live and are not added to.
    void Prepare()
    {
        m_pointers.clear();
        m_lengths.clear();
        m_formats.assign(m_values.size(), 1);
        for (size_t i = 0; i < m_values.size(); ++i) {
            m_pointers.push_back(m_null[i] ? nullptr : m_values[i].data());
            m_lengths.push_back(static_cast<int>(m_values[i].size()));
        }
    }
    const char* const* Values() const { return m_pointers.data(); }
    const int* Lengths() const { return m_lengths.data(); }
    const int* Formats() const { return m_formats.data(); }

private:
    std::vector<std::string> m_values;
    std::vector<Oid> m_types;
    std::vector<bool> m_null;
    std::vector<const char*> m_pointers;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
};

// A result, freed when it goes.
class Result {
public:
    explicit Result(PGresult* result = nullptr)
        : m_result(result)
    {
    }
    ~Result() { PQclear(m_result); }
    Result(Result&& other) noexcept
        : m_result(std::exchange(other.m_result, nullptr))
    {
    }
    Result& operator=(Result&& other) noexcept
    {
        std::swap(m_result, other.m_result);
        return *this;
    }
    PGresult* Get() const { return m_result; }
    int Rows() const { return PQntuples(m_result); }
    bool Null(int row, int column) const { return PQgetisnull(m_result, row, column) != 0; }
    std::string_view Bytes(int row, int column) const
    {
        return {PQgetvalue(m_result, row, column), static_cast<size_t>(PQgetlength(m_result, row, column))};
    }
    int64_t Int(int row, int column) const
    {
        if (Null(row, column))
            return 0;
        uint64_t big = 0;
        const std::string_view bytes = Bytes(row, column);
        if (bytes.size() == 4) {
            uint32_t small = 0;
            std::memcpy(&small, bytes.data(), 4);
            return static_cast<int32_t>(be32toh(small));
        }
        std::memcpy(&big, bytes.data(), std::min<size_t>(8, bytes.size()));
        return static_cast<int64_t>(be64toh(big));
    }
    bool Bool(int row, int column) const
    {
        return !Null(row, column) && Bytes(row, column) == std::string_view("\1", 1);
    }
    template <size_t N> std::optional<std::array<uint8_t, N>> Digest(int row, int column) const
    {
        if (Null(row, column) || Bytes(row, column).size() != N)
            return std::nullopt;
        std::array<uint8_t, N> digest;
        std::memcpy(digest.data(), Bytes(row, column).data(), N);
        return digest;
    }

private:
    PGresult* m_result;
};

// What a reader accepts in each column it reads (RecordShape.h).
constexpr std::string_view kStateKinds = "PiiiihmfvxftxcXnXphTB";
constexpr std::string_view kRunKinds = "itTxxxxkkkkkkkeFXXkFXXXX";
constexpr std::string_view kRestoreKinds = "nPxPhtxX";
constexpr std::string_view kPathRowKinds = "iP";

// Throws Damaged when a value of `row` is not of its column's kind. The
// server keeps each column's type, which RequireShape() checked; what is left
// is what a type allows and a record of ours never holds.
void RequireSoundRow(const Result& result, int row, std::string_view kinds, const char* table)
{
    for (size_t i = 0; i < kinds.size(); ++i) {
        const int column = static_cast<int>(i);
        ColumnValue value;
        const char kind = kinds[i];
        if (!result.Null(row, column)) {
            if (kind == 'f' || kind == 'F')
                value = {ValueType::Integer, result.Bool(row, column) ? 1 : 0, {}};
            else if (std::string_view("intTke").find(kind) != std::string_view::npos)
                value = {ValueType::Integer, result.Int(row, column), {}};
            else
                value = {ValueType::Bytes, 0, result.Bytes(row, column)};
        }
        if (const std::optional<std::string> fault = ValueFault(kind, value))
            throw FixityStoreError(FixityStoreError::Kind::Damaged,
                                   DamagedRowText(table, PQfname(result.Get(), column), *fault));
    }
}

// The tables a reader reads and their columns' types as this version makes
// them; `since` the schema that added the table.
struct TableShape {
    const char* name;
    int since;
    const char* columns;        // "name type, ..." in order
    int until = kSchemaVersion; // the last schema with these columns
};
constexpr TableShape kTableShapes[] = {
    {"vellark_record", 1, "key text, value text"},
    {"runs", 1,
     "id bigint, machine text, started_at bigint, ended_at bigint, host text, user text, version text, options bytea, "
     "share text, files bigint, failed bigint, new bigint, changed bigint, moved bigint, missing bigint, unchanged "
     "bigint, exit_status integer, stopped boolean",
     5},
    {"runs", 6,
     "id bigint, machine text, started_at bigint, ended_at bigint, host text, user text, version text, options bytea, "
     "share text, files bigint, failed bigint, new bigint, changed bigint, moved bigint, missing bigint, unchanged "
     "bigint, exit_status integer, stopped boolean, edited bigint, cut_short boolean, host_id text, took_over_from "
     "text, share_rule text, kind text"},
    {"run_roots", 1, "id bigint, run_id bigint, root bytea"},
    {"checks", 1,
     "id bigint, machine text, path bytea, device bigint, inode bigint, size bigint, mtime_ns bigint, sha256 bytea, "
     "md5 bytea, md5_verified boolean, verdict text, error bytea, strict boolean, checked_at bigint, version text, "
     "change text, moved_from bytea, run_id bigint, rules text, proof text"},
    {"missing", 1, "id bigint, run_id bigint, path bytea"},
    {"files", 5,
     "id bigint, machine text, path bytea, device bigint, inode bigint, size bigint, mtime_ns bigint, sha256 bytea, "
     "md5 bytea, md5_verified boolean, verdict text, error bytea, strict boolean, checked_at bigint, version text, "
     "change text, moved_from bytea, run_id bigint, rules text, proof text, accepted_sha256 bytea, accepted_at "
     "bigint, derived bytea"},
    {"proofs", 5, "id bigint, file_id bigint, run_id bigint, checked_at bigint"},
    {"restores", 6,
     "id bigint, run_id bigint, machine text, path bytea, source_machine text, source_path bytea, sha256 bytea, "
     "restored_at bigint, outcome text, detail text"},
};

// libpq's message, without its line end.
std::string Reason(const PGconn* connection)
{
    std::string text = connection ? PQerrorMessage(connection) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // A message of several lines reads as one, its indents and doubled spaces gone.
    std::string line;
    for (const char c : text) {
        const char one = c == '\n' || c == '\t' ? ' ' : c;
        if (one != ' ' || (!line.empty() && line.back() != ' '))
            line += one;
    }
    return line;
}

CheckRecord ReadRecord(const Result& result, int row, int first)
{
    CheckRecord record;
    record.path = std::string(result.Bytes(row, first + 0));
    record.identity.device = static_cast<uint64_t>(result.Int(row, first + 1));
    record.identity.inode = static_cast<uint64_t>(result.Int(row, first + 2));
    record.identity.size = result.Int(row, first + 3);
    record.identity.mtimeNs = result.Int(row, first + 4);
    record.sha256 = result.Digest<32>(row, first + 5);
    record.md5 = result.Digest<16>(row, first + 6);
    record.md5Verified = result.Bool(row, first + 7);
    const std::string_view verdict = result.Bytes(row, first + 8);
    record.passed = verdict == "ok";
    record.forgotten = verdict == "forgotten";
    record.error = std::string(result.Bytes(row, first + 9));
    record.strict = result.Bool(row, first + 10);
    record.checkedAt = result.Int(row, first + 11);
    record.version = std::string(result.Bytes(row, first + 12));
    if (!result.Null(row, first + 13))
        record.change = ChangeOfWord(result.Bytes(row, first + 13));
    if (!result.Null(row, first + 14))
        record.movedFrom = std::string(result.Bytes(row, first + 14));
    record.runId = result.Int(row, first + 15);
    record.rules = std::string(result.Bytes(row, first + 16));
    if (!result.Null(row, first + 17))
        record.proof = result.Bytes(row, first + 17) == "bytes" ? CheckProof::Bytes : CheckProof::Decoded;
    return record;
}

FileState ReadState(const Result& result, int row)
{
    FileState state;
    state.latest = ReadRecord(result, row, 0);
    if (const std::optional<Sha256> accepted = result.Digest<32>(row, kColumnCount))
        state.accepted = AcceptedBytes{*accepted, result.Int(row, kColumnCount + 1)};
    state.derived = std::string(result.Bytes(row, kColumnCount + 2));
    return state;
}

// A state's parameters, as SaveStateSql() numbers them.
Params StateParams(std::string_view machine, const FileState& state, int64_t currentRun)
{
    const CheckRecord& record = state.latest;
    Params params;
    params.Text(machine)
        .Bytes(record.path)
        .Int(static_cast<int64_t>(record.identity.device))
        .Int(static_cast<int64_t>(record.identity.inode))
        .Int(record.identity.size)
        .Int(record.identity.mtimeNs)
        .Digest(record.sha256)
        .Digest(record.md5)
        .Bool(record.md5Verified)
        .Text(record.forgotten    ? "forgotten"
                  : record.passed ? "ok"
                                  : "failed")
        .Bytes(record.error)
        .Bool(record.strict)
        .Int(record.checkedAt)
        .Text(record.version);
    if (record.change)
        params.Text(ChangeWord(*record.change));
    else
        params.Null(kText);
    if (record.movedFrom)
        params.Bytes(*record.movedFrom);
    else
        params.Null(kBytea);
    const int64_t run = record.runId != 0 ? record.runId : currentRun;
    if (run != 0)
        params.Int(run);
    else
        params.Null(kInt8);
    params.MaybeText(record.rules);
    if (record.proof)
        params.Text(*record.proof == CheckProof::Bytes ? "bytes" : "decoded");
    else
        params.Null(kText);
    if (state.accepted)
        params.Digest(std::optional<Sha256>(state.accepted->sha256)).Int(state.accepted->checkedAt);
    else
        params.Null(kBytea).Null(kInt8);
    params.Bytes(state.derived);
    return params;
}

} // namespace

struct PostgresFixityStore::Impl {
    Options options;
    // Gone (null) once given up: a connection left in the middle of a
    // statement, by a stop or a silent server, cannot be used again.
    mutable PGconn* connection = nullptr;
    std::string machine;
    bool inTransaction = false;
    int schema = kSchemaVersion; // the record's, as read
    Clock::time_point lastCommit = Clock::now();
    int64_t currentRun = 0;
    std::vector<std::string> keptTimeEdits;                        // found when it brought the record up to date
    mutable std::unordered_map<std::string, std::string> prepared; // sql to its statement's name
    struct Pending {
        std::string name; // of the prepared statement
        Params params;
    };
    mutable std::vector<Pending> pending; // sent with the next statement waited for, or the commit
    // Statements sent in one pipeline at most: their answers fit the socket's
    // buffers, so sending them all before reading any cannot stall.
    static constexpr size_t kPipelineDepth = 256;
    // After a stop, the server's answers are still waited for as long as they
    // keep coming, so that a stopped run's last batch and its row reach a
    // server that answers; a server silent this long after it is left.
    static constexpr std::chrono::milliseconds kSilenceAfterStop{100};
    // While the record is opened a stop ends any wait at once: nothing is
    // written yet that would be lost.
    bool opening = true;
    // While a record is made or brought up to date, the server may build
    // tables and indexes over every row for longer than any deadline, and
    // sends nothing meanwhile: only a stop ends those waits.
    bool buildingRecord = false;
    mutable std::optional<Clock::time_point> stopSeen;

    ~Impl() { Release(); }

    void Release() const
    {
        pending.clear();
        if (connection) {
            PQfinish(connection); // the claim, a session's lock, goes with it
            connection = nullptr;
        }
    }

    [[noreturn]] void Fail(Error::Kind kind, const std::string& text) const
    {
        Release();
        throw Error(kind, text);
    }

    bool StopCame() const
    {
        if (stopSeen)
            return true;
        pollfd wake = {options.stopDescriptor, POLLIN, 0};
        const bool stopped = options.stopped ? options.stopped() : options.stopDescriptor >= 0 && poll(&wake, 1, 0) > 0;
        if (stopped)
            stopSeen = Clock::now();
        return stopped;
    }

    // Waits in poll() until the server's socket is ready for `events`, beside
    // the stop's descriptor, so that no wait for the server is deaf to a stop
    // as a wait inside libpq is. `limit` is the longest the server may stay
    // silent, counted from `heard`, which a ready socket moves on unless
    // `fixed`; none when it is zero. Throws Stopped or Failed (saying `what`
    // could not be done) and gives the connection up, which is then in the
    // middle of a statement.
    void Await(short events, Clock::time_point& heard, Clock::duration limit, bool fixed, const char* what) const
    {
        for (;;) {
            const Clock::time_point now = Clock::now();
            const bool stop = StopCame();
            if (stop && opening)
                Fail(Error::Kind::Stopped, "was not opened: stopped while waiting for the server");
            Clock::time_point end = Clock::time_point::max();
            if (limit > Clock::duration::zero())
                end = heard + limit;
            if (stop)
                end = std::min(end, std::max(heard, *stopSeen) + kSilenceAfterStop);
            if (now >= end) {
                if (stop)
                    Fail(Error::Kind::Stopped, "was left: stopped while the server did not answer");
                char waited[48];
                std::snprintf(
                    waited, sizeof waited, "%g s",
                    std::chrono::duration<double>(std::chrono::ceil<std::chrono::milliseconds>(limit)).count());
                Fail(Error::Kind::Failed,
                     std::string(what) + ": the server did not answer for " + waited
                         + " (it stalls, or the network between it and this host is down)");
            }
            pollfd fds[2] = {{PQsocket(connection), events, 0}, {options.stopDescriptor, POLLIN, 0}};
            // The stop's descriptor stays readable once a stop came: it is
            // left out then, and the silence after the stop is waited out.
            const nfds_t watched = !stop && options.stopDescriptor >= 0 ? 2 : 1;
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(end - now);
            if (!stop && options.stopped && options.stopDescriptor < 0)
                wait = std::min(wait, std::chrono::milliseconds(10));
            const int ready = poll(fds, watched, static_cast<int>(std::min<int64_t>(wait.count(), 60'000)));
            if (ready < 0 && errno != EINTR)
                Fail(Error::Kind::Failed, std::string(what) + ": " + std::strerror(errno));
            if (ready > 0 && fds[0].revents != 0) {
                if (!fixed)
                    heard = Clock::now();
                return;
            }
        }
    }

    // The next result of the statement or pipeline sent; null at the end of
    // a statement's results. libpq is asked for it only once it holds the
    // whole of it, so that it never waits inside libpq: whatever is left to
    // send is sent meanwhile, and what the server sends read.
    PGresult* NextResult(const char* what) const
    {
        Clock::time_point heard = Clock::now();
        for (;;) {
            const int flushed = PQflush(connection);
            if (flushed < 0)
                Fail(Error::Kind::Failed, std::string(what) + ": " + Reason(connection));
            if (flushed == 0 && !PQisBusy(connection))
                return PQgetResult(connection);
            const Clock::duration limit = buildingRecord ? Clock::duration::zero() : options.serverSilence;
            Await(static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), heard, limit, false, what);
            if (!PQconsumeInput(connection))
                Fail(Error::Kind::Failed, std::string(what) + ": " + Reason(connection));
        }
    }

    // Reads every result of the statement sent, and returns the last; the
    // first failure is thrown once they are read.
    Result LastResult(const char* what) const
    {
        Result last;
        std::string failure;
        while (PGresult* raw = NextResult(what)) {
            const ExecStatusType status = PQresultStatus(raw);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && failure.empty())
                failure = Reason(connection);
            last = Result(raw);
        }
        if (!last.Get() && failure.empty())
            failure = Reason(connection);
        if (!failure.empty())
            throw Error(Error::Kind::Failed, std::string(what) + ": " + failure);
        return last;
    }

    // Waits for `period`, or less when a stop comes.
    void Pause(std::chrono::milliseconds period) const
    {
        pollfd stop = {options.stopDescriptor, POLLIN, 0};
        if (options.stopDescriptor >= 0 && !StopCame())
            poll(&stop, 1, static_cast<int>(period.count()));
        else
            std::this_thread::sleep_for(std::min(period, std::chrono::milliseconds(10)));
    }

    void RequireOpen() const
    {
        if (!connection)
            throw Error(Error::Kind::Failed, "is closed");
    }

    // Runs `sql` with `params`, binary both ways; throws with `what` when it fails.
    // A statement is prepared on the server once per connection, and each run
    // after that is one round trip without parsing or planning: a look-up
    // or two and a row for every file.
    Result Run(const std::string& sql, Params params, const char* what) const
    {
        RequireOpen();
        Flush();
        params.Prepare();
        const std::string& name = PreparedName(sql, params, what);
        if (!PQsendQueryPrepared(connection, name.c_str(), params.Count(), params.Values(), params.Lengths(),
                                 params.Formats(), 1))
            throw Error(Error::Kind::Failed, std::string(what) + ": " + Reason(connection));
        return LastResult(what);
    }

    // The name of `sql` prepared on the server, preparing it the first time.
    const std::string& PreparedName(const std::string& sql, const Params& params, const char* what) const
    {
        auto found = prepared.find(sql);
        if (found == prepared.end()) {
            const std::string name = "s" + std::to_string(prepared.size());
            if (!PQsendPrepare(connection, name.c_str(), sql.c_str(), params.Count(), params.Types()))
                throw Error(Error::Kind::Failed, std::string(what) + ": " + Reason(connection));
            LastResult(what);
            found = prepared.emplace(sql, name).first;
        }
        return found->second;
    }

    // A statement whose result nobody waits for (the files' states and their
    // history): kept until the next statement that is waited for, or the
    // commit, and then sent with the others in one pipeline, so that a batch of
    // files costs one round trip, not one each.
    void Send(const std::string& sql, Params params) const
    {
        RequireOpen();
        const std::string& name = PreparedName(sql, params, "cannot be written");
        pending.push_back({name, std::move(params)});
        if (pending.size() >= kPipelineDepth)
            Flush();
    }

    // Sends what Send() kept and reads every answer; the first failure is thrown.
    void Flush() const
    {
        if (pending.empty())
            return;
        std::vector<Pending> batch = std::exchange(pending, {});
        if (!PQenterPipelineMode(connection))
            throw Error(Error::Kind::Failed, "cannot be written: " + Reason(connection));
        bool sent = true;
        for (Pending& statement : batch) {
            statement.params.Prepare();
            sent = sent
                && PQsendQueryPrepared(connection, statement.name.c_str(), statement.params.Count(),
                                       statement.params.Values(), statement.params.Lengths(),
                                       statement.params.Formats(), 1);
        }
        sent = sent && PQpipelineSync(connection);
        std::string failure = sent ? std::string() : Reason(connection);
        // Every answer is read, up to the sync, whatever failed before it.
        for (size_t answered = 0; sent && answered <= batch.size();) {
            PGresult* raw = NextResult("cannot be written");
            if (!raw) {
                if (PQstatus(connection) != CONNECTION_OK) {
                    failure = failure.empty() ? Reason(connection) : failure;
                    break;
                }
                continue; // the end of one statement's results
            }
            const Result result(raw);
            const ExecStatusType status = PQresultStatus(raw);
            ++answered;
            if (status == PGRES_PIPELINE_SYNC)
                break;
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && failure.empty())
                failure = Reason(connection);
        }
        PQexitPipelineMode(connection);
        if (!failure.empty())
            throw Error(Error::Kind::Failed, "cannot be written: " + failure);
    }

    // Runs a query whose rows come one at a time, so that a million rows are
    // not held at once; `visit` sees each. The connection is busy until the
    // last row: `visit` sends no statement of its own.
    void Stream(const std::string& sql, Params params, const std::function<void(const Result&)>& visit) const
    {
        RequireOpen();
        Flush();
        params.Prepare();
        if (!PQsendQueryParams(connection, sql.c_str(), params.Count(), params.Types(), params.Values(),
                               params.Lengths(), params.Formats(), 1)
            || !PQsetSingleRowMode(connection))
            throw Error(Error::Kind::Failed, "cannot be read: " + Reason(connection));
        std::string failure;
        for (PGresult* raw; (raw = NextResult("cannot be read")) != nullptr;) {
            const Result row(raw);
            const ExecStatusType status = PQresultStatus(raw);
            if (status == PGRES_TUPLES_OK)
                continue; // the end of the rows
            if (status != PGRES_SINGLE_TUPLE) {
                failure = Reason(connection);
                continue; // the results are read to their end all the same
            }
            if (failure.empty())
                visit(row);
        }
        if (!failure.empty())
            throw Error(Error::Kind::Failed, "cannot be read: " + failure);
    }

    // Each path's state, made from its checks in the order written, by the
    // same rules as a run's, into `files` (the record's, or a reader's own).
    // The paths of this machine whose history adopted an edit under a kept
    // time, read from the history in one pass, the rule's own
    // (EditUnderKeptTime). The upgrade of a shared record is made once, by the
    // first machine that opens it; that machine hears of its own files.
    void FindEditsUnderKeptTime()
    {
        std::optional<CheckRecord> before;
        Stream(std::string("SELECT ") + kColumns + " FROM checks WHERE machine = $1 ORDER BY path, id",
               Params().Text(machine), [&](const Result& row) {
                   CheckRecord check = ReadRecord(row, 0, 0);
                   if (before && before->path == check.path && EditUnderKeptTime(*before, check)
                       && (keptTimeEdits.empty() || keptTimeEdits.back() != check.path))
                       keptTimeEdits.push_back(check.path);
                   before = std::move(check);
               });
    }

    void FoldHistory(const char* what)
    {
        std::vector<std::pair<std::string, FileState>> states;
        std::string machineOfLast;
        Stream(std::string("SELECT machine, ") + kColumns + " FROM checks ORDER BY machine, path, id", Params(),
               [&](const Result& row) {
                   const std::string_view rowMachine = row.Bytes(0, 0);
                   const CheckRecord check = ReadRecord(row, 0, 1);
                   std::optional<FileState> before;
                   if (!states.empty() && states.back().first == rowMachine
                       && states.back().second.latest.path == check.path) {
                       before = std::move(states.back().second);
                       states.pop_back();
                   }
                   states.emplace_back(std::string(rowMachine), Advance(before, check));
               });
        for (const auto& [rowMachine, state] : states)
            Run(SaveStateSql(), StateParams(rowMachine, state, 0), what);
    }

    // Statements without parameters, several at once as the schema's are.
    void Exec(const char* sql, const char* what) const
    {
        RequireOpen();
        Flush();
        if (!PQsendQuery(connection, sql))
            throw Error(Error::Kind::Failed, std::string(what) + ": " + Reason(connection));
        LastResult(what);
    }

    void Begin()
    {
        if (inTransaction)
            return;
        Exec("BEGIN", "cannot be written");
        inTransaction = true;
    }

    void Commit()
    {
        if (inTransaction) {
            Flush();
            inTransaction = false;
            Exec("COMMIT", "cannot be written");
        }
        lastCommit = Clock::now();
    }

    // One of libpq's connect calls, made aside: libpq looks a host name up
    // inside them, and a resolver that never answers holds the call as long
    // as resolv.conf lets it try, half a minute and more, deaf to a stop.
    // The call runs on a thread of its own while this one waits for it beside
    // the stop's descriptor. A stop leaves the call to end by itself; its
    // thread then finishes the connection, which is no longer this store's.
    struct ConnectCall {
        std::mutex mutex;
        bool ended = false;
        bool left = false; // by the store, after a stop
        PGconn* connection = nullptr;
        PostgresPollingStatusType polled = PGRES_POLLING_FAILED;
        int done[2] = {-1, -1}; // written once the call has ended
        ~ConnectCall()
        {
            for (const int end : done)
                if (end >= 0)
                    close(end);
        }
    };

    // PQconnectStart(`location`), or PQconnectPoll where `location` is null,
    // made aside as above; the connection is the store's again after it.
    PostgresPollingStatusType ConnectAside(const char* location)
    {
        const auto call = std::make_shared<ConnectCall>();
        if (pipe2(call->done, O_CLOEXEC) != 0)
            Fail(Error::Kind::Failed, std::string("cannot be opened: ") + std::strerror(errno));
        call->connection = connection;
        connection = nullptr;
        try {
            std::thread([call, start = std::string(location ? location : ""), starting = location != nullptr] {
                PGconn* made = call->connection;
                PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
                if (starting)
                    made = PQconnectStart(start.c_str());
                else
                    polled = PQconnectPoll(made);
                const std::lock_guard lock(call->mutex);
                if (call->left) {
                    PQfinish(made);
                    return;
                }
                call->connection = made;
                call->polled = polled;
                call->ended = true;
                [[maybe_unused]] const ssize_t written = write(call->done[1], "", 1);
            }).detach();
        } catch (const std::system_error& error) {
            connection = call->connection;
            Fail(Error::Kind::Failed, std::string("cannot be opened: ") + error.what());
        }
        for (;;) {
            pollfd fds[2] = {{call->done[0], POLLIN, 0}, {options.stopDescriptor, POLLIN, 0}};
            const nfds_t watched = options.stopDescriptor >= 0 ? 2 : 1;
            const int ready = poll(fds, watched, options.stopDescriptor < 0 && options.stopped ? 10 : -1);
            if (ready < 0 && errno != EINTR)
                Fail(Error::Kind::Failed, std::string("cannot be opened: ") + std::strerror(errno));
            const std::lock_guard lock(call->mutex);
            if (call->ended) {
                connection = call->connection;
                return call->polled;
            }
            if (StopCame()) {
                call->left = true;
                Fail(Error::Kind::Stopped, "was not opened: stopped while waiting for the server");
            }
        }
    }

    // Connects without waiting inside libpq, so that a stop ends a wait for
    // a server that never answers. False when libpq failed; its message is
    // then the connection's.
    bool Connect(const std::string& location)
    {
        ConnectAside(location.c_str());
        if (!connection || PQstatus(connection) == CONNECTION_BAD)
            return false;
        // connect_timeout, of the string or of PGCONNECT_TIMEOUT, bounds the
        // whole of connecting, as libpq's own wait does; 0 waits for good.
        Clock::duration limit = options.serverSilence;
        bool fixed = false;
        if (PQconninfoOption* settings = PQconninfo(connection)) {
            for (const PQconninfoOption* setting = settings; setting->keyword; ++setting)
                if (std::strcmp(setting->keyword, "connect_timeout") == 0 && setting->val && *setting->val) {
                    const int seconds = std::atoi(setting->val);
                    limit = std::chrono::seconds(seconds <= 0 ? 0 : std::max(seconds, 2));
                    fixed = true;
                }
            PQconninfoFree(settings);
        }
        Clock::time_point heard = Clock::now();
        // As libpq asks: first as if the last poll had asked to write.
        for (PostgresPollingStatusType polled = PGRES_POLLING_WRITING;;) {
            if (polled == PGRES_POLLING_OK)
                break;
            if (polled == PGRES_POLLING_FAILED)
                return false;
            Await(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, heard, limit, fixed, "cannot be opened");
            polled = ConnectAside(nullptr);
        }
        // From now on libpq never waits for the socket itself: each wait is
        // this store's, in poll().
        return PQsetnonblocking(connection, 1) == 0;
    }

    void Open(const std::string& location)
    {
        // Readers of the whole record need none; a run always names its machine.
        machine = options.machine;
        // libpq's complaints about a string it cannot read quote the string,
        // password and all: it is read first, and what is wrong said here.
        if (!ReadableConnection(location))
            Fail(Error::Kind::Failed,
                 "cannot be opened: libpq cannot read its connection string (a bad %-escape, "
                 "an unclosed '[', an unknown keyword, or an '@' or ':' of the password not "
                 "written as %40 or %3A)");
        const std::vector<std::string> passwords = PasswordsOf(location);
        // A core file of this process would hold the password libpq keeps:
        // the kernel is told to make none.
        if (!passwords.empty())
            prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        if (!Connect(location)) {
            std::string reason = Reason(connection);
            for (const std::string& password : passwords)
                if (reason.find(password) != std::string::npos)
                    reason = "the server could not be reached or refused the connection";
            Fail(Error::Kind::Failed, "cannot be opened: " + reason);
        }
        try {
            // Notices (a table that already exists, ...) are no business of the output.
            PQsetNoticeProcessor(
                connection, [](void*, const char*) {}, nullptr);
            Exec("SET client_min_messages = warning", "cannot be set up");
            // One claim per record made: two machines making the same empty
            // database a record wait for each other.
            if (!options.readOnly) {
                Exec("BEGIN", "cannot be created");
                Run("SELECT pg_advisory_xact_lock($1, 0)", Params().Int4(kLockSpace), "cannot be created");
            }
            buildingRecord = !options.readOnly;
            RequireOurs();
            buildingRecord = false;
            if (!options.readOnly) {
                Exec("COMMIT", "cannot be created");
                RequireWriting();
                Claim();
                Begin();
            } else {
                // One snapshot for every read of a report.
                Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "cannot be read");
                inTransaction = true;
            }
        } catch (const Error& error) {
            Fail(error.kind(), error.what());
        }
        opening = false;
    }

    // A database of another program, or of a newer schema, is left untouched;
    // an empty one becomes ours.
    void RequireOurs()
    {
        const Result marker = Run("SELECT to_regclass('vellark_record') IS NOT NULL", Params(), "cannot be read");
        if (!marker.Bool(0, 0)) {
            const Result tables = Run("SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema()",
                                      Params(), "cannot be read");
            if (tables.Int(0, 0) != 0)
                throw Error(Error::Kind::Foreign, "is not a Vellark database: it holds tables of another program");
            if (options.readOnly)
                throw Error(Error::Kind::Foreign, "is not a Vellark database: it is empty");
            Exec(kSchema, "cannot be created");
            Exec(kStatesTables, "cannot be created");
            Exec("DROP INDEX checks_by_path", "cannot be created");
            Exec(kSixthStep, "cannot be created");
            schema = kSchemaVersion;
            Run("INSERT INTO vellark_record (key, value) VALUES ('application', 'Vellark'), ('schema', $1)",
                Params().Text(std::to_string(kSchemaVersion)), "cannot be created");
            return;
        }
        const Result rows = Run("SELECT key, value FROM vellark_record", Params(), "cannot be read");
        std::string application, written;
        for (int row = 0; row < rows.Rows(); ++row) {
            if (rows.Bytes(row, 0) == "application")
                application = rows.Bytes(row, 1);
            else if (rows.Bytes(row, 0) == "schema")
                written = rows.Bytes(row, 1);
        }
        if (application != "Vellark")
            throw Error(Error::Kind::Foreign, "is not a Vellark database");
        const int version = std::atoi(written.c_str());
        if (version > kSchemaVersion)
            throw Error(Error::Kind::TooNew,
                        "was written by a newer Vellark (schema " + std::to_string(version) + "; this one knows up to "
                            + std::to_string(kSchemaVersion) + ")");
        if (version < 1)
            throw Error(Error::Kind::Foreign, "is not a Vellark database (no schema)");
        schema = version;
        if (options.readOnly) {
            RequireShape(version);
            if (version < kStatesSchema) {
                // Left as it is: this reader's session holds the states it reads.
                Exec(TemporaryStates().c_str(), "cannot be read");
                FoldHistory("cannot be read");
            }
        } else if (version < kSchemaVersion) {
            // Brought up to date under the claim on making a record, in its
            // transaction; the history stays.
            const char* what = "cannot be brought up to date";
            FindEditsUnderKeptTime();
            if (version < kStatesSchema)
                Exec(kStatesTables, what);
            Exec(kSixthStep, what);
            if (version < kStatesSchema) {
                FoldHistory(what);
                Exec("DROP INDEX IF EXISTS checks_by_path", what);
            }
            schema = kSchemaVersion;
            Run("UPDATE vellark_record SET value = $1 WHERE key = 'schema'",
                Params().Text(std::to_string(kSchemaVersion)), "cannot be brought up to date");
        }
    }

    // Every table a reader reads is a plain table of this schema with the
    // columns and types this version made: a view in its place (one that
    // never ends) or other columns are refused before a row is read.
    void RequireShape(int version)
    {
        for (const TableShape& table : kTableShapes) {
            if (version < table.since || version > table.until)
                continue;
            const Result kind = Run("SELECT c.relkind FROM pg_catalog.pg_class c WHERE c.oid = "
                                    "to_regclass(quote_ident(current_schema()) || '.' || $1)",
                                    Params().Text(table.name), "cannot be read");
            const std::string name = table.name;
            if (kind.Rows() == 0)
                throw Error(Error::Kind::Damaged, "is damaged: it has no table '" + name + "'");
            if (kind.Bytes(0, 0) != "r")
                throw Error(Error::Kind::Damaged, "is damaged: '" + name + "' is not a plain table");
            const Result columns
                = Run("SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ', ' ORDER BY attnum) "
                      "FROM pg_catalog.pg_attribute WHERE attrelid = "
                      "to_regclass(quote_ident(current_schema()) || '.' || $1) AND attnum > 0 AND NOT attisdropped",
                      Params().Text(table.name), "cannot be read");
            if (columns.Bytes(0, 0) != table.columns)
                throw Error(Error::Kind::Damaged,
                            "is damaged: table '" + name + "' does not have the columns this version wrote");
        }
    }

    // A role that may only read is refused before any file is checked.
    void RequireWriting()
    {
        const Result may = Run("SELECT has_table_privilege('checks', 'INSERT') AND has_table_privilege('runs', "
                               "'INSERT, UPDATE') AND has_table_privilege('missing', 'INSERT') AND "
                               "has_table_privilege('files', 'INSERT, UPDATE') AND "
                               "has_table_privilege('proofs', 'INSERT') AND "
                               "has_table_privilege('restores', 'INSERT')",
                               Params(), "cannot be read");
        if (!may.Bool(0, 0))
            throw Error(Error::Kind::Failed, "cannot be written: permission denied (the role may only read)");
    }

    // One run of a machine at a time, for the session's life.
    void Claim()
    {
        const Clock::time_point deadline = Clock::now() + options.busyTimeout;
        for (;;) {
            const Result taken = Run("SELECT pg_try_advisory_lock($1, hashtext($2))",
                                     Params().Int4(kLockSpace).Text(machine), "cannot be locked");
            if (taken.Bool(0, 0))
                return;
            if (options.stopped && options.stopped())
                throw Error(Error::Kind::Stopped, "was not opened: stopped while waiting for another run");
            if (Clock::now() >= deadline) {
                char waited[48];
                std::snprintf(waited, sizeof waited, "(waited %g s)", options.busyTimeout.count() / 1000.0);
                throw Error(Error::Kind::Busy, "is in use by another run of machine '" + machine + "' " + waited);
            }
            Pause(std::chrono::milliseconds(20));
        }
    }

    void CommitIfDue()
    {
        if (options.readOnly || !inTransaction || Clock::now() - lastCommit < options.batchInterval)
            return;
        Commit();
        Begin();
    }

    void RequireWritable() const
    {
        RequireOpen();
        if (options.readOnly)
            throw Error(Error::Kind::Failed, "cannot be written: opened only to read");
    }
};

PostgresFixityStore::PostgresFixityStore(const std::string& location, Options options)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->options = std::move(options);
    m_impl->Open(location);
}

PostgresFixityStore::~PostgresFixityStore()
{
    try {
        Close();
    } catch (const FixityStoreError&) {
    }
}

void PostgresFixityStore::Save(const FileState& state, HistoryEntry entry)
{
    Impl& impl = *m_impl;
    impl.RequireWritable();
    impl.Begin();
    // One round trip: the state, and the history's entry beside it.
    static const std::string check = "WITH state AS (" + SaveStateSql() + ") INSERT INTO checks (machine, " + kColumns
        + ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19)";
    static const std::string proof = "WITH state AS (" + SaveStateSql()
        + ") INSERT INTO proofs (file_id, run_id, checked_at) SELECT id, $17, $13 FROM state";
    impl.Send(entry == HistoryEntry::Proof ? proof : check, StateParams(impl.machine, state, impl.currentRun));
    impl.CommitIfDue();
}

void PostgresFixityStore::CommitIfDue()
{
    m_impl->RequireOpen();
    m_impl->CommitIfDue();
}

void PostgresFixityStore::Close()
{
    Impl& impl = *m_impl;
    if (!impl.connection)
        return;
    try {
        if (impl.options.readOnly) {
            // A reader's snapshot ends with the session all the same.
            impl.inTransaction = false;
            try {
                impl.Exec("ROLLBACK", "cannot be read");
            } catch (const FixityStoreError&) {
            }
        } else {
            impl.Commit();
        }
    } catch (...) {
        impl.Release();
        throw;
    }
    impl.Release();
}

std::optional<FileState> PostgresFixityStore::State(std::string_view path) const
{
    const Result result
        = m_impl->Run(std::string("SELECT ") + kStateColumns
                          + " FROM files WHERE machine = $1 AND substr(path, 1, 1024) = substr($2, 1, 1024) AND "
                            "sha256(path) = sha256($2) AND path = $2",
                      Params().Text(m_impl->machine).Bytes(path), "cannot be read");
    if (result.Rows() == 0)
        return std::nullopt;
    return ReadState(result, 0);
}

void PostgresFixityStore::ReadStatesUnder(std::string_view folder, const std::function<void(FileState&)>& visit) const
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    // bytea compares as bytes, and '0' follows '/': what starts with "/a/b/"
    // sorts from "/a/b/" up to "/a/b0", and nothing else does.
    const bool top = folder == "/";
    const std::string lower = top ? std::string("/") : std::string(folder) + '/';
    const std::string upper = top ? std::string("0") : std::string(folder) + '0';
    // The folder's own path sorts before the range, which then walks the index
    // in its order: a path's first 1,024 bytes sort as the path does, and
    // only paths of one such prefix are put in order among themselves.
    if (std::optional<FileState> itself = State(folder))
        visit(*itself);
    m_impl->Stream(std::string("SELECT ") + kStateColumns
                       + " FROM files WHERE machine = $1 AND substr(path, 1, 1024) >= substr($2, 1, 1024) AND "
                         "substr(path, 1, 1024) <= substr($3, 1, 1024) AND path >= $2 AND path < $3 "
                         "ORDER BY substr(path, 1, 1024), path",
                   Params().Text(m_impl->machine).Bytes(lower).Bytes(upper), [&](const Result& row) {
                       FileState state = ReadState(row, 0);
                       visit(state);
                   });
}

void PostgresFixityStore::ReadEveryState(const std::function<void(const FileState&)>& visit) const
{
    m_impl->Stream(std::string("SELECT ") + kStateColumns + " FROM files ORDER BY path, machine", Params(),
                   [&](const Result& row) {
                       RequireSoundRow(row, 0, kStateKinds, "files");
                       visit(ReadState(row, 0));
                   });
}

int64_t PostgresFixityStore::BeginRun(const RunRecord& run)
{
    Impl& impl = *m_impl;
    impl.RequireWritable();
    impl.Begin();
    const Result id = impl.Run(R"sql(INSERT INTO runs (machine, started_at, host, "user", version, options, share,
                                                       host_id, took_over_from, share_rule, kind)
                                     VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id)sql",
                               Params()
                                   .Text(impl.machine)
                                   .Int(run.startedAt)
                                   .Text(run.host)
                                   .Text(run.user)
                                   .Text(run.version)
                                   .Bytes(run.options)
                                   .MaybeText(run.share)
                                   .MaybeText(run.hostId)
                                   .MaybeText(run.tookOverFrom)
                                   .MaybeText(run.shareRule)
                                   .MaybeText(run.kind),
                               "cannot be written");
    impl.currentRun = id.Int(0, 0);
    for (const std::string& root : run.roots)
        AddRunRoot(root);
    return impl.currentRun;
}

void PostgresFixityStore::AddRunRoot(std::string_view root)
{
    Impl& impl = *m_impl;
    impl.RequireWritable();
    if (impl.currentRun == 0)
        return;
    impl.Begin();
    impl.Run("INSERT INTO run_roots (run_id, root) VALUES ($1, $2)", Params().Int(impl.currentRun).Bytes(root),
             "cannot be written");
}

void PostgresFixityStore::RecordMissing(std::string_view path)
{
    Impl& impl = *m_impl;
    impl.RequireWritable();
    if (impl.currentRun == 0)
        return;
    impl.Begin();
    impl.Run("INSERT INTO missing (run_id, path) VALUES ($1, $2)", Params().Int(impl.currentRun).Bytes(path),
             "cannot be written");
}

void PostgresFixityStore::EndRun(int64_t endedAt, const RunRecord::Outcome& outcome)
{
    Impl& impl = *m_impl;
    impl.RequireWritable();
    if (impl.currentRun == 0)
        return;
    impl.Begin();
    Params params;
    params.Int(impl.currentRun).Int(endedAt);
    for (const size_t count : {outcome.files, outcome.failed, outcome.newFiles, outcome.changed, outcome.moved,
                               outcome.missing, outcome.unchanged})
        params.Int(static_cast<int64_t>(count));
    params.Int4(outcome.exitStatus).Bool(outcome.stopped);
    params.Int(static_cast<int64_t>(outcome.edited.value_or(0))).Bool(outcome.cutShort);
    impl.Run(R"sql(UPDATE runs SET ended_at = $2, files = $3, failed = $4, new = $5, changed = $6, moved = $7,
                                   missing = $8, unchanged = $9, exit_status = $10, stopped = $11, edited = $12,
                                   cut_short = $13 WHERE id = $1)sql",
             std::move(params), "cannot be written");
}

std::vector<RunRecord> PostgresFixityStore::Runs() const
{
    const Result list
        = m_impl->Run(std::string(R"sql(SELECT id, started_at, ended_at, host, "user", version, options,
                                                 files, failed, new, changed, moved, missing, unchanged,
                                                 exit_status, stopped, machine, share, )sql")
                          + (m_impl->schema >= 6
                                 ? "edited, cut_short, host_id, took_over_from, share_rule, kind"
                                 : "NULL::bigint, NULL::boolean, NULL::text, NULL::text, NULL::text, NULL::text")
                          + " FROM runs ORDER BY id",
                      Params(), "cannot be read");
    std::vector<RunRecord> runs;
    std::unordered_map<int64_t, size_t> byId;
    for (int row = 0; row < list.Rows(); ++row) {
        RequireSoundRow(list, row, kRunKinds, "runs");
        RunRecord& run = runs.emplace_back();
        run.id = list.Int(row, 0);
        run.startedAt = list.Int(row, 1);
        if (!list.Null(row, 2))
            run.endedAt = list.Int(row, 2);
        run.host = list.Bytes(row, 3);
        run.user = list.Bytes(row, 4);
        run.version = list.Bytes(row, 5);
        run.options = list.Bytes(row, 6);
        run.machine = list.Bytes(row, 16);
        run.share = list.Bytes(row, 17);
        run.hostId = list.Bytes(row, 20);
        run.tookOverFrom = list.Bytes(row, 21);
        run.shareRule = list.Bytes(row, 22);
        run.kind = list.Bytes(row, 23);
        if (!list.Null(row, 14)) {
            RunRecord::Outcome outcome;
            size_t* counts[] = {&outcome.files, &outcome.failed,  &outcome.newFiles, &outcome.changed,
                                &outcome.moved, &outcome.missing, &outcome.unchanged};
            for (size_t i = 0; i < std::size(counts); ++i)
                *counts[i] = static_cast<size_t>(list.Int(row, static_cast<int>(7 + i)));
            outcome.exitStatus = static_cast<int>(list.Int(row, 14));
            outcome.stopped = list.Bool(row, 15);
            if (!list.Null(row, 18))
                outcome.edited = static_cast<size_t>(list.Int(row, 18));
            outcome.cutShort = !list.Null(row, 19) && list.Bool(row, 19);
            run.outcome = outcome;
        }
        byId.emplace(run.id, runs.size() - 1);
    }
    const Result roots = m_impl->Run("SELECT run_id, root FROM run_roots ORDER BY id", Params(), "cannot be read");
    for (int row = 0; row < roots.Rows(); ++row) {
        RequireSoundRow(roots, row, kPathRowKinds, "run_roots");
        if (const auto found = byId.find(roots.Int(row, 0)); found != byId.end())
            runs[found->second].roots.emplace_back(roots.Bytes(row, 1));
    }
    return runs;
}

void PostgresFixityStore::ReadMissing(const std::function<void(int64_t runId, std::string_view path)>& visit) const
{
    const Result rows = m_impl->Run("SELECT run_id, path FROM missing ORDER BY id", Params(), "cannot be read");
    for (int row = 0; row < rows.Rows(); ++row) {
        RequireSoundRow(rows, row, kPathRowKinds, "missing");
        visit(rows.Int(row, 0), rows.Bytes(row, 1));
    }
}

void PostgresFixityStore::RecordRestore(const RestoreRecord& restore)
{
    Impl& impl = *m_impl;
    impl.RequireWritable();
    impl.Begin();
    Params params;
    if (impl.currentRun != 0)
        params.Int(impl.currentRun);
    else
        params.Null(kInt8);
    params.Text(impl.machine).Bytes(restore.path).Text(restore.sourceMachine).Bytes(restore.sourcePath);
    if (restore.sha256)
        params.Bytes(std::string_view(reinterpret_cast<const char*>(restore.sha256->data()), restore.sha256->size()));
    else
        params.Null(kBytea);
    params.Int(restore.at).Text(restore.outcome);
    if (!restore.detail.empty())
        params.Text(restore.detail);
    else
        params.Null(kText);
    impl.Run(R"sql(INSERT INTO restores (run_id, machine, path, source_machine, source_path, sha256, restored_at,
                                         outcome, detail) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9))sql",
             std::move(params), "cannot be written");
    impl.CommitIfDue();
}

void PostgresFixityStore::ReadRestores(const std::function<void(const RestoreRecord&)>& visit) const
{
    if (m_impl->schema < 6)
        return; // no restore was recorded before the table
    // A run's machine reads its own; a reader of the whole record, every one.
    const Result rows = m_impl->Run("SELECT run_id, path, source_machine, source_path, sha256, restored_at, outcome, "
                                    "detail FROM restores WHERE $1 = '' OR machine = $1 ORDER BY id",
                                    Params().Text(m_impl->machine), "cannot be read");
    for (int row = 0; row < rows.Rows(); ++row) {
        RequireSoundRow(rows, row, kRestoreKinds, "restores");
        RestoreRecord restore;
        restore.runId = rows.Null(row, 0) ? 0 : rows.Int(row, 0);
        restore.path = rows.Bytes(row, 1);
        restore.sourceMachine = rows.Bytes(row, 2);
        restore.sourcePath = rows.Bytes(row, 3);
        restore.sha256 = rows.Digest<32>(row, 4);
        restore.at = rows.Int(row, 5);
        restore.outcome = rows.Bytes(row, 6);
        restore.detail = rows.Null(row, 7) ? std::string() : std::string(rows.Bytes(row, 7));
        visit(restore);
    }
}

std::string PostgresFixityStore::Identity() const
{
    if (m_impl->schema < 6)
        return {};
    const Result rows
        = m_impl->Run("SELECT value FROM vellark_record WHERE key = 'identity'", Params(), "cannot be read");
    return rows.Rows() == 0 ? std::string() : std::string(rows.Bytes(0, 0));
}

namespace {

// The events' query; `withProofs` when the record has a table of them. A proof
// keeps no digest of its own: it proved the bytes last accepted, which are
// those of the latest check before it that passed with a digest. Each path's
// history is numbered by the accepted checks so far, and a proof takes the
// digest and rules of the first row of its number: one sort of the history,
// not a look-up per proof.
std::string EventsSql(bool withProofs, bool oneRun)
{
    // One run's events need the history of its paths only.
    std::string ofRun;
    if (oneRun) {
        ofRun = " WHERE (machine, path) IN (SELECT machine, path FROM checks WHERE run_id = $1";
        if (withProofs)
            ofRun
                += " UNION SELECT f.machine, f.path FROM proofs p JOIN files f ON f.id = p.file_id WHERE p.run_id = $1";
        ofRun += ")";
    }
    std::string sql = "WITH history AS (SELECT 0 AS kind, COALESCE(run_id, 0) AS run, machine, path, id AS seq, "
                      "checked_at AS at, sha256, verdict, error, change, moved_from, rules, proof, version FROM checks"
        + ofRun;
    if (withProofs)
        sql += " UNION ALL SELECT 1, COALESCE(p.run_id, 0), f.machine, f.path, p.id, p.checked_at, NULL::bytea, 'ok', "
               "''::bytea, 'unchanged', NULL::bytea, NULL::text, 'bytes', ''::text FROM proofs p "
               "JOIN files f ON f.id = p.file_id"
            + std::string(oneRun ? " WHERE p.run_id = $1" : "");
    sql += R"sql(),
numbered AS (
    SELECT *, SUM(CASE WHEN kind = 0 AND (verdict = 'forgotten' OR (verdict = 'ok' AND sha256 IS NOT NULL))
                       THEN 1 ELSE 0 END)
                  OVER (PARTITION BY machine, path ORDER BY run, kind, seq ROWS UNBOUNDED PRECEDING) AS accepted
    FROM history),
events AS (
    SELECT kind, run, path, at,
           CASE WHEN kind = 0 THEN sha256 WHEN accepted = 0 THEN NULL
                ELSE FIRST_VALUE(CASE WHEN verdict = 'forgotten' THEN NULL ELSE sha256 END) OVER accepted_check END
               AS sha256,
           verdict, error, change, moved_from,
           CASE WHEN kind = 0 THEN rules WHEN accepted = 0 THEN NULL ELSE FIRST_VALUE(rules) OVER accepted_check END
               AS rules,
           proof, version, seq
    FROM numbered
    WINDOW accepted_check AS (PARTITION BY machine, path, accepted ORDER BY run, kind, seq))
SELECT * FROM events WHERE verdict <> 'forgotten')sql";
    if (oneRun)
        sql += " AND run = $1";
    sql += std::string(" UNION ALL SELECT 2, run_id, path, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, id "
                       "FROM missing")
        + (oneRun ? " WHERE run_id = $1" : "");
    return sql + " ORDER BY 2, 3, 1, 13";
}

} // namespace

void PostgresFixityStore::ReadEvents(std::optional<int64_t> run,
                                     const std::function<void(const FileEvent&)>& visit) const
{
    Impl& impl = *m_impl;
    // A reader of an older record has no proofs, and reads its states from a table of its own.
    const bool withProofs = impl.Run("SELECT to_regclass('proofs') IS NOT NULL", Params(), "cannot be read").Bool(0, 0);
    Params params;
    if (run)
        params.Int(*run);
    static constexpr FileEvent::Kind kKinds[]
        = {FileEvent::Kind::Check, FileEvent::Kind::Proof, FileEvent::Kind::Missing};
    FileEvent event;
    impl.Stream(EventsSql(withProofs, run.has_value()), std::move(params), [&](const Result& row) {
        event.kind = kKinds[std::clamp<int64_t>(row.Int(0, 0), 0, 2)];
        event.runId = row.Int(0, 1);
        event.path.assign(row.Bytes(0, 2));
        event.at = row.Int(0, 3);
        event.sha256 = row.Digest<32>(0, 4);
        event.passed = row.Bytes(0, 5) == "ok";
        event.error.assign(row.Bytes(0, 6));
        event.change.reset();
        if (!row.Null(0, 7))
            event.change = ChangeOfWord(row.Bytes(0, 7));
        event.movedFrom.reset();
        if (!row.Null(0, 8))
            event.movedFrom = std::string(row.Bytes(0, 8));
        event.rules.assign(row.Bytes(0, 9));
        event.proof.reset();
        if (!row.Null(0, 10))
            event.proof = row.Bytes(0, 10) == "bytes" ? CheckProof::Bytes : CheckProof::Decoded;
        event.version.assign(row.Bytes(0, 11));
        visit(event);
    });
}

const std::vector<std::string>& PostgresFixityStore::EditsAdoptedUnderKeptTime() const
{
    return m_impl->keptTimeEdits;
}

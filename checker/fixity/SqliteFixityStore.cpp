#include "fixity/SqliteFixityStore.h"

#include "fixity/FixityRules.h"
#include "fixity/RecordShape.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Error = FixityStoreError;

// "VLRK" in the header's application_id field; user_version is the schema's version.
constexpr int32_t kApplicationId = 0x564C524B;
constexpr int kSchemaVersion = 6;

// The first schema, as version 1.4.0 made it; a new database is made in it and
// brought up to date by the same steps as an old one.
constexpr const char* kSchemaOne = R"sql(
CREATE TABLE checks (
    id INTEGER PRIMARY KEY,
    path BLOB NOT NULL,
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    sha256 BLOB,
    md5 BLOB,
    md5_verified INTEGER NOT NULL,
    verdict TEXT NOT NULL CHECK (verdict IN ('ok', 'failed', 'forgotten')),
    error TEXT NOT NULL,
    strict INTEGER NOT NULL,
    checked_at INTEGER NOT NULL,
    version TEXT NOT NULL
);
CREATE INDEX checks_by_path ON checks (path, id);
)sql";

// Each step takes the schema from its index + 1 to the next version.
constexpr const char* kUpgrades[] = {
    // 2: how each file stood against its last record, as a column of its own;
    // the path a moved file came from; and a row per run, the event record of
    // who checked what, when, and with what outcome. Rows of bytes that changed
    // behind the file system's back were known by their error text alone.
    R"sql(
ALTER TABLE checks ADD COLUMN change TEXT CHECK (change IN ('new', 'unchanged', 'edited', 'changed', 'moved'));
ALTER TABLE checks ADD COLUMN moved_from BLOB;
ALTER TABLE checks ADD COLUMN run_id INTEGER;
UPDATE checks SET change = 'changed' WHERE verdict = 'failed' AND error = 'ERROR_CHANGED_SINCE_LAST_CHECK';
CREATE TABLE runs (
    id INTEGER PRIMARY KEY,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    host TEXT NOT NULL,
    user TEXT NOT NULL,
    version TEXT NOT NULL,
    options TEXT NOT NULL,
    files INTEGER,
    failed INTEGER,
    new INTEGER,
    changed INTEGER,
    moved INTEGER,
    missing INTEGER,
    unchanged INTEGER,
    exit_status INTEGER,
    stopped INTEGER
);
CREATE TABLE run_roots (
    run_id INTEGER NOT NULL REFERENCES runs (id),
    root BLOB NOT NULL
);
)sql",
    // 3: the verdict rules each check was made under, and what it rests on,
    // so that a check of the same bytes under the same rules can stand for a
    // decoding. Older rows have neither, and are never relied on so.
    R"sql(
ALTER TABLE checks ADD COLUMN rules TEXT;
ALTER TABLE checks ADD COLUMN proof TEXT CHECK (proof IN ('decoded', 'bytes'));
)sql",
    // 4: the machine each run names and the share of a split tree it checked,
    // and the files each run found missing, for a report over many records.
    R"sql(
ALTER TABLE runs ADD COLUMN machine TEXT;
ALTER TABLE runs ADD COLUMN share TEXT;
CREATE TABLE missing (
    run_id INTEGER NOT NULL REFERENCES runs (id),
    path BLOB NOT NULL
);
)sql",
    // 5: the state of each recorded file beside the history, made from the
    // history by FoldHistory() in the same transaction; a check that only
    // proves the bytes unchanged adds a row to `proofs`, not to `checks`.
    // No question about one file reads the history any more.
    R"sql(
CREATE TABLE files (
    id INTEGER PRIMARY KEY,
    path BLOB NOT NULL UNIQUE,
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    sha256 BLOB,
    md5 BLOB,
    md5_verified INTEGER NOT NULL,
    verdict TEXT NOT NULL CHECK (verdict IN ('ok', 'failed', 'forgotten')),
    error TEXT NOT NULL,
    strict INTEGER NOT NULL,
    checked_at INTEGER NOT NULL,
    version TEXT NOT NULL,
    change TEXT CHECK (change IN ('new', 'unchanged', 'edited', 'changed', 'moved')),
    moved_from BLOB,
    run_id INTEGER,
    rules TEXT,
    proof TEXT CHECK (proof IN ('decoded', 'bytes')),
    accepted_sha256 BLOB,
    accepted_at INTEGER,
    derived BLOB NOT NULL
);
CREATE TABLE proofs (
    file_id INTEGER NOT NULL REFERENCES files (id),
    run_id INTEGER,
    checked_at INTEGER NOT NULL
);
)sql",
    // 6: the record's own identity, so that two copies of one record are
    // known as one; each run's host identity, a machine name taken over on
    // purpose and the rule that split the tree; edits counted apart from
    // changes behind the file system's back, and a run --for cut short; and
    // the restores made from good copies.
    R"sql(
CREATE TABLE record_identity (
    id TEXT NOT NULL
);
INSERT INTO record_identity (id) VALUES (lower(hex(randomblob(16))));
ALTER TABLE runs ADD COLUMN edited INTEGER;
ALTER TABLE runs ADD COLUMN cut_short INTEGER;
ALTER TABLE runs ADD COLUMN host_id TEXT;
ALTER TABLE runs ADD COLUMN took_over_from TEXT;
ALTER TABLE runs ADD COLUMN share_rule TEXT;
ALTER TABLE runs ADD COLUMN kind TEXT;
CREATE TABLE restores (
    run_id INTEGER REFERENCES runs (id),
    path BLOB NOT NULL,
    source_machine TEXT NOT NULL,
    source_path BLOB NOT NULL,
    sha256 BLOB,
    restored_at INTEGER NOT NULL,
    outcome TEXT NOT NULL,
    detail TEXT
);
)sql",
};
// The schema whose step makes the states from the history.
constexpr int kStatesSchema = 5;
// What a reader of an older record, which it may not bring up to date, reads
// the states from: the table step 5 makes, in its connection's own temporary
// database.
std::string TemporaryStates()
{
    std::string sql = kUpgrades[kStatesSchema - 2];
    sql.erase(sql.find("CREATE TABLE proofs"));
    sql.replace(sql.find("CREATE TABLE files"), 18, "CREATE TEMP TABLE files");
    return sql;
}
static_assert(std::size(kUpgrades) == kSchemaVersion - 1);

constexpr const char* kColumnsOne = "path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, "
                                    "strict, checked_at, version";
// What a record of the first schema, read where it cannot be brought up to
// date, gives for the later columns.
constexpr const char* kLaterColumnsOfOne = ", NULL, NULL, 0, NULL, NULL";
constexpr const char* kColumnsOfTwo = ", change, moved_from, run_id, NULL, NULL";
constexpr const char* kLaterColumns = ", change, moved_from, run_id, rules, proof";
// A state's columns: its latest check's, then what the rules keep beside it.
constexpr const char* kStateColumns
    = "path, device, inode, size, mtime_ns, sha256, md5, md5_verified, verdict, error, strict, checked_at, version, "
      "change, moved_from, run_id, rules, proof, accepted_sha256, accepted_at, derived";
constexpr int kCheckColumnCount = 18;

// What a reader accepts in each column it reads (RecordShape.h): a state's,
// a check's (the first 18 of a state's), a run's, a root's, a missing file's.
constexpr std::string_view kStateKinds = "PiiiihmfvxftxcXnXphTB";
constexpr std::string_view kCheckKinds = kStateKinds.substr(0, kCheckColumnCount);
constexpr std::string_view kRunKinds = "itTxxxxkkkkkkkeFXXkFXXXX";
constexpr std::string_view kPathRowKinds = "iP";
constexpr std::string_view kRestoreKinds = "nPxPhtxX";

// The tables of each schema and their columns as this version's steps make
// them, in order: a reader refuses a record that differs before it reads a row.
struct ColumnShape {
    const char* name;
    const char* type;
    int since;
};
struct TableShape {
    const char* name;
    int since;
    std::vector<ColumnShape> columns;
};

const std::vector<TableShape>& TableShapes()
{
    static const std::vector<ColumnShape> checkColumns = {
        {"id", "INTEGER", 1},           {"path", "BLOB", 1},        {"device", "INTEGER", 1}, {"inode", "INTEGER", 1},
        {"size", "INTEGER", 1},         {"mtime_ns", "INTEGER", 1}, {"sha256", "BLOB", 1},    {"md5", "BLOB", 1},
        {"md5_verified", "INTEGER", 1}, {"verdict", "TEXT", 1},     {"error", "TEXT", 1},     {"strict", "INTEGER", 1},
        {"checked_at", "INTEGER", 1},   {"version", "TEXT", 1},     {"change", "TEXT", 2},    {"moved_from", "BLOB", 2},
        {"run_id", "INTEGER", 2},       {"rules", "TEXT", 3},       {"proof", "TEXT", 3},
    };
    static const std::vector<TableShape> tables = [] {
        std::vector<ColumnShape> fileColumns = checkColumns;
        for (ColumnShape& column : fileColumns)
            column.since = 5;
        fileColumns.insert(fileColumns.end(),
                           {{"accepted_sha256", "BLOB", 5}, {"accepted_at", "INTEGER", 5}, {"derived", "BLOB", 5}});
        std::vector<ColumnShape> runColumns
            = {{"id", "INTEGER", 2}, {"started_at", "INTEGER", 2}, {"ended_at", "INTEGER", 2}, {"host", "TEXT", 2},
               {"user", "TEXT", 2},  {"version", "TEXT", 2},       {"options", "TEXT", 2}};
        for (const char* count :
             {"files", "failed", "new", "changed", "moved", "missing", "unchanged", "exit_status", "stopped"})
            runColumns.push_back({count, "INTEGER", 2});
        runColumns.insert(runColumns.end(), {{"machine", "TEXT", 4}, {"share", "TEXT", 4}});
        runColumns.insert(runColumns.end(),
                          {{"edited", "INTEGER", 6},
                           {"cut_short", "INTEGER", 6},
                           {"host_id", "TEXT", 6},
                           {"took_over_from", "TEXT", 6},
                           {"share_rule", "TEXT", 6},
                           {"kind", "TEXT", 6}});
        return std::vector<TableShape>{
            {"checks", 1, checkColumns},
            {"runs", 2, runColumns},
            {"run_roots", 2, {{"run_id", "INTEGER", 2}, {"root", "BLOB", 2}}},
            {"missing", 4, {{"run_id", "INTEGER", 4}, {"path", "BLOB", 4}}},
            {"files", 5, fileColumns},
            {"proofs", 5, {{"file_id", "INTEGER", 5}, {"run_id", "INTEGER", 5}, {"checked_at", "INTEGER", 5}}},
            {"record_identity", 6, {{"id", "TEXT", 6}}},
            {"restores",
             6,
             {{"run_id", "INTEGER", 6},
              {"path", "BLOB", 6},
              {"source_machine", "TEXT", 6},
              {"source_path", "BLOB", 6},
              {"sha256", "BLOB", 6},
              {"restored_at", "INTEGER", 6},
              {"outcome", "TEXT", 6},
              {"detail", "TEXT", 6}}},
        };
    }();
    return tables;
}

ColumnValue ValueOf(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        return {ValueType::Integer, sqlite3_column_int64(statement, column), {}};
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
        const void* data = sqlite3_column_blob(statement, column);
        const int size = sqlite3_column_bytes(statement, column);
        return {ValueType::Bytes, 0, {data ? static_cast<const char*>(data) : "", static_cast<size_t>(size)}};
    }
    default:
        return {ValueType::Other, 0, {}};
    }
}

// Throws Damaged when a value of the row in hand is not of its column's kind.
void RequireSoundRow(sqlite3_stmt* statement, std::string_view kinds, const char* table)
{
    for (size_t i = 0; i < kinds.size(); ++i)
        if (const std::optional<std::string> fault = ValueFault(kinds[i], ValueOf(statement, static_cast<int>(i))))
            throw FixityStoreError(FixityStoreError::Kind::Damaged,
                                   DamagedRowText(table, sqlite3_column_name(statement, static_cast<int>(i)), *fault));
}

// The claim of a run on its database is a lock of its own, beside SQLite's:
// SQLite's locks come and go with each transaction, and a second run must not
// slip in between two batches. An open-file-description lock on a byte SQLite
// never locks (its own lie at 0x40000000 and the 510 bytes after) conflicts
// with any other descriptor, in this process too, and is not given up when
// SQLite closes a descriptor of the same file.
constexpr off_t kClaimByte = 0x40000000 + 1024;

// Closing any descriptor of a file drops this process's POSIX locks on it,
// SQLite's included. So a store never opens a descriptor of a database another
// store of this process holds: it waits on this list instead.
std::mutex g_claimedMutex;
std::set<std::pair<dev_t, ino_t>> g_claimed;

bool Claimed(dev_t device, ino_t inode)
{
    std::lock_guard lock(g_claimedMutex);
    return g_claimed.contains({device, inode});
}

std::string Describe(int error)
{
    return std::strerror(error);
}

void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// "(waited 30 s)", of the whole timeout.
std::string Waited(std::chrono::milliseconds timeout)
{
    char waited[48];
    std::snprintf(waited, sizeof waited, "(waited %g s)", timeout.count() / 1000.0);
    return waited;
}

int64_t AsStored(uint64_t value)
{
    return static_cast<int64_t>(value); // SQLite's integers are signed; the bits are kept
}

void BindBytes(sqlite3_stmt* statement, int index, std::string_view bytes)
{
    // A null pointer would bind NULL, and an empty path is still a BLOB.
    sqlite3_bind_blob(statement, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
}

// Text as it stands, UTF-8 or not: SQLite keeps the bytes.
void BindText(sqlite3_stmt* statement, int index, std::string_view text)
{
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

template <size_t N>
void BindDigest(sqlite3_stmt* statement, int index, const std::optional<std::array<uint8_t, N>>& digest)
{
    if (digest)
        sqlite3_bind_blob(statement, index, digest->data(), static_cast<int>(N), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(statement, index);
}

std::string ColumnBytes(sqlite3_stmt* statement, int column)
{
    const void* data = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    return data ? std::string(static_cast<const char*>(data), size) : std::string();
}

template <size_t N> std::optional<std::array<uint8_t, N>> ColumnDigest(sqlite3_stmt* statement, int column)
{
    if (sqlite3_column_type(statement, column) == SQLITE_NULL)
        return std::nullopt;
    const void* data = sqlite3_column_blob(statement, column);
    if (!data || sqlite3_column_bytes(statement, column) != static_cast<int>(N))
        return std::nullopt;
    std::array<uint8_t, N> digest;
    std::memcpy(digest.data(), data, N);
    return digest;
}

// Bytes of a column into `to`, reusing its room: a stream of rows reads into
// one state without allocating for each.
void AssignBytes(std::string& to, sqlite3_stmt* statement, int column)
{
    const void* data = sqlite3_column_blob(statement, column);
    to.assign(data ? static_cast<const char*>(data) : "", data ? sqlite3_column_bytes(statement, column) : 0);
}

// Reads the columns of Impl::Columns() from `first` on into `record`.
void ReadRecordInto(sqlite3_stmt* statement, int first, CheckRecord& record)
{
    AssignBytes(record.path, statement, first + 0);
    record.identity.device = static_cast<uint64_t>(sqlite3_column_int64(statement, first + 1));
    record.identity.inode = static_cast<uint64_t>(sqlite3_column_int64(statement, first + 2));
    record.identity.size = sqlite3_column_int64(statement, first + 3);
    record.identity.mtimeNs = sqlite3_column_int64(statement, first + 4);
    record.sha256 = ColumnDigest<32>(statement, first + 5);
    record.md5 = ColumnDigest<16>(statement, first + 6);
    record.md5Verified = sqlite3_column_int(statement, first + 7) != 0;
    const unsigned char* verdict = sqlite3_column_text(statement, first + 8);
    record.passed = verdict && std::strcmp(reinterpret_cast<const char*>(verdict), "ok") == 0;
    record.forgotten = verdict && std::strcmp(reinterpret_cast<const char*>(verdict), "forgotten") == 0;
    AssignBytes(record.error, statement, first + 9);
    record.strict = sqlite3_column_int(statement, first + 10) != 0;
    record.checkedAt = sqlite3_column_int64(statement, first + 11);
    AssignBytes(record.version, statement, first + 12);
    record.change.reset();
    if (sqlite3_column_type(statement, first + 13) != SQLITE_NULL)
        record.change = ChangeOfWord(ColumnBytes(statement, first + 13));
    record.movedFrom.reset();
    if (sqlite3_column_type(statement, first + 14) != SQLITE_NULL)
        record.movedFrom = ColumnBytes(statement, first + 14);
    record.runId = sqlite3_column_int64(statement, first + 15);
    AssignBytes(record.rules, statement, first + 16);
    record.proof.reset();
    if (sqlite3_column_type(statement, first + 17) != SQLITE_NULL)
        record.proof = ColumnBytes(statement, first + 17) == "bytes" ? CheckProof::Bytes : CheckProof::Decoded;
}

CheckRecord ReadRecord(sqlite3_stmt* statement, int first)
{
    CheckRecord record;
    ReadRecordInto(statement, first, record);
    return record;
}

// Reads the columns of kStateColumns into `state`.
void ReadStateInto(sqlite3_stmt* statement, FileState& state)
{
    ReadRecordInto(statement, 0, state.latest);
    state.accepted.reset();
    if (const std::optional<Sha256> accepted = ColumnDigest<32>(statement, kCheckColumnCount))
        state.accepted = AcceptedBytes{*accepted, sqlite3_column_int64(statement, kCheckColumnCount + 1)};
    AssignBytes(state.derived, statement, kCheckColumnCount + 2);
}

FileState ReadState(sqlite3_stmt* statement)
{
    FileState state;
    ReadStateInto(statement, state);
    return state;
}

// Binds a check's columns as Impl::Columns() lists them, from ?1; `run` stands
// for a check of no run of its own.
void BindCheck(sqlite3_stmt* statement, const CheckRecord& record, int64_t run);

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, const std::string& sql)
    {
        if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr) != SQLITE_OK)
            throw Error(Error::Kind::Failed, std::string("cannot be read: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(Statement&& other) noexcept
        : m_statement(std::exchange(other.m_statement, nullptr))
    {
    }
    Statement& operator=(Statement&& other) noexcept
    {
        std::swap(m_statement, other.m_statement);
        return *this;
    }
    sqlite3_stmt* Get() const { return m_statement; }

private:
    sqlite3_stmt* m_statement = nullptr;
};

// Resets a statement after use, so that it holds no read transaction open.
class Use {
public:
    explicit Use(const Statement& statement)
        : m_statement(statement.Get())
    {
    }
    ~Use()
    {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    sqlite3_stmt* operator*() const { return m_statement; }

private:
    sqlite3_stmt* m_statement;
};

void BindCheck(sqlite3_stmt* statement, const CheckRecord& record, int64_t currentRun)
{
    BindBytes(statement, 1, record.path);
    sqlite3_bind_int64(statement, 2, AsStored(record.identity.device));
    sqlite3_bind_int64(statement, 3, AsStored(record.identity.inode));
    sqlite3_bind_int64(statement, 4, record.identity.size);
    sqlite3_bind_int64(statement, 5, record.identity.mtimeNs);
    BindDigest(statement, 6, record.sha256);
    BindDigest(statement, 7, record.md5);
    sqlite3_bind_int(statement, 8, record.md5Verified);
    sqlite3_bind_text(statement, 9,
                      record.forgotten    ? "forgotten"
                          : record.passed ? "ok"
                                          : "failed",
                      -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 10, record.error.data(), static_cast<int>(record.error.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 11, record.strict);
    sqlite3_bind_int64(statement, 12, record.checkedAt);
    sqlite3_bind_text(statement, 13, record.version.data(), static_cast<int>(record.version.size()), SQLITE_TRANSIENT);
    if (record.change)
        sqlite3_bind_text(statement, 14, ChangeWord(*record.change).data(),
                          static_cast<int>(ChangeWord(*record.change).size()), SQLITE_STATIC);
    else
        sqlite3_bind_null(statement, 14);
    if (record.movedFrom)
        BindBytes(statement, 15, *record.movedFrom);
    else
        sqlite3_bind_null(statement, 15);
    const int64_t run = record.runId != 0 ? record.runId : currentRun;
    if (run != 0)
        sqlite3_bind_int64(statement, 16, run);
    else
        sqlite3_bind_null(statement, 16);
    if (record.rules.empty())
        sqlite3_bind_null(statement, 17);
    else
        BindText(statement, 17, record.rules);
    if (record.proof)
        sqlite3_bind_text(statement, 18, *record.proof == CheckProof::Bytes ? "bytes" : "decoded", -1, SQLITE_STATIC);
    else
        sqlite3_bind_null(statement, 18);
}

} // namespace

struct SqliteFixityStore::Impl {
    Options options;
    int claimFd = -1;
    std::pair<dev_t, ino_t> claimId{};
    bool registered = false;
    sqlite3* db = nullptr;
    int schema = 0; // the version of the database's schema
    Statement insert, state, statesUnder, everyState, saveState, addProof, beginRun, addRoot, endRun, addMissing;
    Clock::time_point lastCommit = Clock::now();
    int64_t currentRun = 0;                 // the run BeginRun opened
    std::vector<std::string> keptTimeEdits; // found when it brought the record up to date

    // The paths whose history adopted an edit under a kept time, read from
    // the history in one pass, the rule's own (EditUnderKeptTime).
    void FindEditsUnderKeptTime(const char* what)
    {
        const Statement read(db, "SELECT " + Columns() + " FROM checks ORDER BY path, id");
        std::optional<CheckRecord> before;
        int step;
        while ((step = sqlite3_step(read.Get())) == SQLITE_ROW) {
            CheckRecord check = ReadRecord(read.Get(), 0);
            if (before && before->path == check.path && EditUnderKeptTime(*before, check)
                && (keptTimeEdits.empty() || keptTimeEdits.back() != check.path))
                keptTimeEdits.push_back(check.path);
            before = std::move(check);
        }
        if (step != SQLITE_DONE)
            FailOnDb(what);
    }
    // SQLite's wait for a lock another connection holds: until `waitEnd`, the
    // open's deadline while opening, else busyTimeout from each wait's start.
    bool opening = false;
    Clock::time_point openDeadline;
    Clock::time_point waitEnd;
    bool stoppedWaiting = false; // the last wait ended for a stop

    ~Impl() { Release(); }

    // In place of sqlite3_busy_timeout, which sleeps up to a second at a time
    // and asks nobody: a stop is to end any wait on the record at once.
    static int OnBusy(void* context, int waits)
    {
        Impl& impl = *static_cast<Impl*>(context);
        const Clock::time_point now = Clock::now();
        if (waits == 0 && !impl.opening) {
            impl.waitEnd = now + impl.options.busyTimeout;
            impl.stoppedWaiting = false;
        }
        if (impl.opening)
            impl.waitEnd = impl.openDeadline;
        if (impl.options.stopped && impl.options.stopped()) {
            impl.stoppedWaiting = true;
            return 0;
        }
        if (now >= impl.waitEnd)
            return 0;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), impl.waitEnd - now));
        return 1;
    }

    void WaitWhenBusy() { sqlite3_busy_handler(db, &Impl::OnBusy, this); }

    // Why a statement failed, for "cannot be written: ..." and the like.
    std::string Reason() const
    {
        if (sqlite3_errcode(db) == SQLITE_BUSY)
            return stoppedWaiting ? "stopped while it was held by another program"
                                  : "held by another program " + Waited(options.busyTimeout);
        return sqlite3_errmsg(db);
    }

    void Release()
    {
        insert = {};
        state = {};
        statesUnder = {};
        everyState = {};
        saveState = {};
        addProof = {};
        beginRun = {};
        addRoot = {};
        endRun = {};
        addMissing = {};
        if (db) {
            sqlite3_close_v2(db);
            db = nullptr;
        }
        // Only now that SQLite has let go of the file may its descriptor close.
        if (claimFd >= 0) {
            close(claimFd);
            claimFd = -1;
        }
        if (registered) {
            std::lock_guard lock(g_claimedMutex);
            g_claimed.erase(claimId);
            registered = false;
        }
    }

    [[noreturn]] void Fail(Error::Kind kind, const std::string& text)
    {
        Release();
        throw Error(kind, text);
    }

    [[noreturn]] void FailOnDb(const char* what)
    {
        const int code = db ? sqlite3_errcode(db) : SQLITE_ERROR;
        const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        if (code == SQLITE_NOTADB)
            Fail(Error::Kind::Foreign, "is not a Vellark database: " + message);
        if (code == SQLITE_BUSY && stoppedWaiting)
            Fail(Error::Kind::Stopped, "was not opened: stopped while it was held by another program");
        if (code == SQLITE_BUSY)
            Fail(Error::Kind::Busy, "is held by another program " + Waited(options.busyTimeout));
        Fail(Error::Kind::Failed, std::string(what) + ": " + message);
    }

    void Claim(const std::string& path, Clock::time_point deadline)
    {
        const auto busy = [&] { Fail(Error::Kind::Busy, "is in use by another run " + Waited(options.busyTimeout)); };
        const auto wait = [&] {
            if (options.stopped && options.stopped())
                Fail(Error::Kind::Stopped, "was not opened: stopped while waiting for another run");
            if (Clock::now() >= deadline)
                busy();
            Pause();
        };
        for (struct stat info{}; stat(path.c_str(), &info) == 0 && Claimed(info.st_dev, info.st_ino);)
            wait();
        claimFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (claimFd < 0)
            Fail(Error::Kind::Failed, "cannot be opened: " + Describe(errno));
        struct stat info { };
        if (fstat(claimFd, &info) != 0)
            Fail(Error::Kind::Failed, "cannot be opened: " + Describe(errno));
        if (!S_ISREG(info.st_mode))
            Fail(Error::Kind::Foreign, "is not a Vellark database: not a regular file");
        {
            std::lock_guard lock(g_claimedMutex);
            claimId = {info.st_dev, info.st_ino};
            // Two stores of this process opening the same file at once: rare, and
            // the later one gives up rather than close a descriptor under the other.
            if (!g_claimed.insert(claimId).second) {
                close(std::exchange(claimFd, -1));
                busy();
            }
            registered = true;
        }
        struct flock claim { };
        claim.l_type = F_WRLCK;
        claim.l_whence = SEEK_SET;
        claim.l_start = kClaimByte;
        claim.l_len = 1;
        while (fcntl(claimFd, F_OFD_SETLK, &claim) != 0) {
            if (errno != EAGAIN && errno != EACCES && errno != EINTR)
                Fail(Error::Kind::Failed, "cannot be locked: " + Describe(errno));
            wait();
        }
    }

    // SQLite answers BUSY at once, without its busy handler, where waiting
    // could deadlock two connections: one that reads and then would write,
    // as the switch to WAL does beside another's write. While opening, such
    // a step is tried again for as long as the handler would have waited.
    bool TryAgain(int code) { return code == SQLITE_BUSY && opening && OnBusy(this, 1) != 0; }

    void Exec(const char* sql, const char* what)
    {
        int code;
        while ((code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) != SQLITE_OK)
            if (!TryAgain(code))
                FailOnDb(what);
    }

    // The first column of the first row, read by `read`; its default when there is none.
    template <class Read> auto Query(const char* sql, const char* what, Read read) -> decltype(read(nullptr))
    {
        for (;;) {
            sqlite3_stmt* statement = nullptr;
            int code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
            if (code == SQLITE_OK) {
                code = sqlite3_step(statement);
                if (code == SQLITE_ROW || code == SQLITE_DONE) {
                    auto value = code == SQLITE_ROW ? read(statement) : decltype(read(nullptr)){};
                    sqlite3_finalize(statement);
                    return value;
                }
            }
            sqlite3_finalize(statement);
            if (!TryAgain(code))
                FailOnDb(what);
        }
    }

    int64_t QueryInt(const char* sql)
    {
        return Query(sql, "cannot be read", [](sqlite3_stmt* statement) { return sqlite3_column_int64(statement, 0); });
    }

    std::string QueryText(const char* sql)
    {
        return Query(sql, "cannot be set up", [](sqlite3_stmt* statement) { return ColumnBytes(statement, 0); });
    }

    void OpenToRead(const std::string& path)
    {
        // SQLite would open a FIFO for reading, and wait in that open for a
        // writer that never comes; what the writing side refuses is refused.
        if (struct stat info{}; stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            Fail(Error::Kind::Foreign, "is not a Vellark database: not a regular file");
        opening = true;
        openDeadline = Clock::now() + options.busyTimeout;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            FailOnDb("cannot be opened");
        sqlite3_extended_result_codes(db, 0);
        // A record from elsewhere may hold views and triggers of any kind:
        // none of its schema's code runs with this reader's powers.
        sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        WaitWhenBusy();
        RequireOurs();
        RequireShape();
        if (schema < kStatesSchema) {
            // Made anew by each reader, as the record is not to be written.
            Exec(TemporaryStates().c_str(), "cannot be read");
            FoldHistory("cannot be read");
        }
        PrepareStatements();
        opening = false;
    }

    // A database of another program, or of a newer schema, is left untouched.
    void RequireOurs()
    {
        if (QueryInt("PRAGMA application_id") != kApplicationId)
            Fail(Error::Kind::Foreign, "is not a Vellark database");
        const int64_t version = QueryInt("PRAGMA user_version");
        if (version > kSchemaVersion)
            Fail(Error::Kind::TooNew,
                 "was written by a newer Vellark (schema " + std::to_string(version) + "; this one knows up to "
                     + std::to_string(kSchemaVersion) + ")");
        if (version < 1)
            Fail(Error::Kind::Foreign, "is not a Vellark database (no schema)");
        schema = static_cast<int>(version);
    }

    // Every table of the record's schema is a plain table with the columns
    // this version's steps made: a view in its place (one that never ends),
    // a virtual table or other columns are refused before a row is read.
    void RequireShape()
    {
        const Statement object(db, "SELECT type, sql FROM main.sqlite_schema WHERE name = ?1 COLLATE NOCASE");
        const Statement columns(db, "SELECT name, type FROM pragma_table_info(?1, 'main') ORDER BY cid");
        for (const TableShape& table : TableShapes()) {
            if (schema < table.since)
                continue;
            const std::string name = table.name;
            const auto damaged = [&](const std::string& what) { Fail(Error::Kind::Damaged, "is damaged: " + what); };
            {
                Use use(object);
                BindText(*use, 1, name);
                if (sqlite3_step(*use) != SQLITE_ROW)
                    damaged("it has no table '" + name + "'");
                const std::string type = ColumnBytes(*use, 0);
                const std::string sql = ColumnBytes(*use, 1);
                if (type != "table")
                    damaged("'" + name + "' is a " + type + ", not a table");
                if (sql.compare(0, 14, "CREATE VIRTUAL") == 0)
                    damaged("'" + name + "' is a virtual table");
            }
            Use use(columns);
            BindText(*use, 1, name);
            size_t at = 0;
            bool same = true;
            while (sqlite3_step(*use) == SQLITE_ROW) {
                while (at < table.columns.size() && table.columns[at].since > schema)
                    ++at;
                same = same && at < table.columns.size() && ColumnBytes(*use, 0) == table.columns[at].name
                    && sqlite3_stricmp(ColumnBytes(*use, 1).c_str(), table.columns[at].type) == 0;
                ++at;
            }
            while (at < table.columns.size() && table.columns[at].since > schema)
                ++at;
            if (!same || at != table.columns.size())
                damaged("table '" + name + "' does not have the columns this version wrote");
        }
    }

    // Brings a database of an older schema up to date in one transaction:
    // a crash leaves it as it was. The history it holds is kept.
    void Upgrade(const char* what)
    {
        if (schema == kSchemaVersion)
            return;
        Exec("BEGIN IMMEDIATE", what);
        FindEditsUnderKeptTime(what);
        Steps(schema, what);
        Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(), what);
        Exec("COMMIT", what);
    }

    // The steps from schema `from` to the latest, in the transaction in hand.
    void Steps(int from, const char* what)
    {
        for (int step = from; step < kSchemaVersion; ++step) {
            Exec(kUpgrades[step - 1], what);
            schema = step + 1;
            if (schema == kStatesSchema) {
                FoldHistory(what);
                // Nothing looks a path's history up any more.
                Exec("DROP INDEX IF EXISTS checks_by_path", what);
            }
        }
    }

    // Each path's state, made from its checks in the order written, by the
    // same rules as a run's: a record brought up to date behaves as if each
    // of its checks had been saved by this version.
    void FoldHistory(const char* what)
    {
        const Statement read(db, "SELECT " + Columns() + " FROM checks ORDER BY path, id");
        PrepareSaveState();
        std::optional<FileState> state;
        const auto flush = [&] {
            if (state)
                WriteState(*state, what);
        };
        int step;
        while ((step = sqlite3_step(read.Get())) == SQLITE_ROW) {
            if (options.readOnly)
                RequireSoundRow(read.Get(), kCheckKinds, "checks");
            CheckRecord check = ReadRecord(read.Get(), 0);
            // The first schema knew such a finding by its error text alone, as
            // step 2 reads it when it brings the record up to date.
            if (schema < 2 && !check.passed && !check.forgotten && check.error == "ERROR_CHANGED_SINCE_LAST_CHECK")
                check.change = FileChange::ChangedBehindBack;
            if (state && state->latest.path != check.path) {
                flush();
                state.reset();
            }
            state = Advance(state, check);
        }
        if (step != SQLITE_DONE)
            FailOnDb(what);
        flush();
        saveState = {};
    }

    void PrepareSaveState()
    {
        std::string set;
        for (const char* column :
             {"device",  "inode", "size",   "mtime_ns",        "sha256",      "md5",    "md5_verified",
              "verdict", "error", "strict", "checked_at",      "version",     "change", "moved_from",
              "run_id",  "rules", "proof",  "accepted_sha256", "accepted_at", "derived"})
            set += std::string(set.empty() ? "" : ", ") + column + " = excluded." + column;
        saveState = Statement(db,
                              std::string("INSERT INTO files (") + kStateColumns
                                  + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                                    "?16, ?17, ?18, ?19, ?20, ?21) ON CONFLICT (path) DO UPDATE SET "
                                  + set);
    }

    void WriteState(const FileState& file, const char* what)
    {
        Use use(saveState);
        BindCheck(*use, file.latest, file.latest.runId);
        if (file.accepted) {
            sqlite3_bind_blob(*use, 19, file.accepted->sha256.data(), 32, SQLITE_TRANSIENT);
            sqlite3_bind_int64(*use, 20, file.accepted->checkedAt);
        } else {
            sqlite3_bind_null(*use, 19);
            sqlite3_bind_null(*use, 20);
        }
        sqlite3_bind_blob(*use, 21, file.derived.data(), static_cast<int>(file.derived.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(*use) != SQLITE_DONE)
            throw Error(Error::Kind::Failed, std::string(what) + ": " + Reason());
    }

    std::string Columns() const
    {
        return std::string(kColumnsOne)
            + (schema >= 3       ? kLaterColumns
                   : schema == 2 ? kColumnsOfTwo
                                 : kLaterColumnsOfOne);
    }

    void Open(const std::string& path)
    {
        if (options.readOnly)
            return OpenToRead(path);
        const Clock::time_point deadline = Clock::now() + options.busyTimeout;
        opening = true;
        openDeadline = deadline;
        Claim(path, deadline);
        struct stat info { };
        fstat(claimFd, &info);
        const bool empty = info.st_size == 0;

        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            FailOnDb("cannot be opened");
        sqlite3_extended_result_codes(db, 0);
        WaitWhenBusy();

        // Nothing is written before the file is known to be ours, or empty.
        if (empty) {
            // Made in one transaction under the rollback journal, so that a crash
            // leaves the file empty again rather than a database nobody owns.
            // The first schema and every step after it, as an old record is
            // brought up to date, in the one transaction.
            Exec("BEGIN IMMEDIATE", "cannot be created");
            Exec(kSchemaOne, "cannot be created");
            schema = 1;
            Steps(1, "cannot be created");
            Exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str(), "cannot be created");
            Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(), "cannot be created");
            Exec("COMMIT", "cannot be created");
            schema = kSchemaVersion;
        } else {
            RequireOurs();
            Upgrade("cannot be brought up to date");
        }
        if (QueryText("PRAGMA journal_mode = WAL") != "wal")
            Fail(Error::Kind::Failed, "cannot be switched to write-ahead logging");
        // A commit reaches the operating system, so a crash of the program
        // loses nothing committed; only a checkpoint waits for the disk. What
        // power loss takes is the file system's business.
        Exec("PRAGMA synchronous = NORMAL", "cannot be set up");
        PrepareStatements();
        // The first batch begins now, within the open's wait: a record another
        // program holds ends the run before any file is checked, rather than
        // after every file's check has been done in vain.
        Exec("BEGIN IMMEDIATE", "cannot be written");
        opening = false;
    }

    void PrepareStatements()
    {
        if (!options.readOnly) {
            insert = Statement(
                db,
                "INSERT INTO checks (" + Columns()
                    + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
            PrepareSaveState();
            addProof = Statement(
                db, "INSERT INTO proofs (file_id, run_id, checked_at) SELECT id, ?2, ?3 FROM files WHERE path = ?1");
        }
        state = Statement(db, std::string("SELECT ") + kStateColumns + " FROM files WHERE path = ?1");
        // BLOBs compare as bytes: the range walks the path's index in its
        // order, with no sort (the folder's own path, which sorts before the
        // range, is read by `state`).
        statesUnder = Statement(db,
                                std::string("SELECT ") + kStateColumns
                                    + " FROM files WHERE path >= ?1 AND path < ?2 ORDER BY path");
        everyState = Statement(db, std::string("SELECT ") + kStateColumns + " FROM files ORDER BY path");
        // A reader never writes, and a writer has brought the record up to date.
        if (!options.readOnly) {
            beginRun = Statement(db, R"sql(INSERT INTO runs (started_at, host, user, version, options, machine,
                                                             share, host_id, took_over_from, share_rule, kind)
                                              VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11))sql");
            addRoot = Statement(db, "INSERT INTO run_roots (run_id, root) VALUES (?1, ?2)");
            endRun = Statement(db, R"sql(UPDATE runs SET ended_at = ?2, files = ?3, failed = ?4, new = ?5,
                                            changed = ?6, moved = ?7, missing = ?8, unchanged = ?9,
                                            exit_status = ?10, stopped = ?11, edited = ?12, cut_short = ?13
                                        WHERE id = ?1)sql");
        }
        if (schema >= 4 && !options.readOnly)
            addMissing = Statement(db, "INSERT INTO missing (run_id, path) VALUES (?1, ?2)");
        lastCommit = Clock::now();
    }

    bool InTransaction() const { return db && sqlite3_get_autocommit(db) == 0; }

    // The batch that writes go into: the one in hand, or a new one.
    void BeginBatch()
    {
        if (!InTransaction() && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw Error(Error::Kind::Failed, "cannot be written: " + Reason());
    }

    void Commit()
    {
        if (InTransaction() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            const std::string message = Reason();
            if (InTransaction())
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw Error(Error::Kind::Failed, "cannot be written: " + message);
        }
        lastCommit = Clock::now();
    }

    void CommitIfDue()
    {
        if (InTransaction() && Clock::now() - lastCommit >= options.batchInterval)
            Commit();
    }

    void RequireOpen() const
    {
        if (!db)
            throw Error(Error::Kind::Failed, "is closed");
    }
};

SqliteFixityStore::SqliteFixityStore(const std::string& path)
    : SqliteFixityStore(path, Options{})
{
}

SqliteFixityStore::SqliteFixityStore(const std::string& path, Options options)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->options = options;
    m_impl->Open(path);
}

SqliteFixityStore::~SqliteFixityStore()
{
    try {
        Close();
    } catch (const FixityStoreError&) {
    }
}

void SqliteFixityStore::Save(const FileState& state, HistoryEntry entry)
{
    Impl& impl = *m_impl;
    impl.RequireOpen();
    impl.BeginBatch();
    FileState kept = state;
    if (kept.latest.runId == 0)
        kept.latest.runId = impl.currentRun;
    impl.WriteState(kept, "cannot be written");
    if (entry == HistoryEntry::Proof) {
        Use use(impl.addProof);
        BindBytes(*use, 1, kept.latest.path);
        if (kept.latest.runId != 0)
            sqlite3_bind_int64(*use, 2, kept.latest.runId);
        else
            sqlite3_bind_null(*use, 2);
        sqlite3_bind_int64(*use, 3, kept.latest.checkedAt);
        if (sqlite3_step(*use) != SQLITE_DONE)
            throw Error(Error::Kind::Failed, "cannot be written: " + impl.Reason());
    } else {
        Use use(impl.insert);
        BindCheck(*use, kept.latest, impl.currentRun);
        if (sqlite3_step(*use) != SQLITE_DONE)
            throw Error(Error::Kind::Failed, "cannot be written: " + impl.Reason());
    }
    impl.CommitIfDue();
}

void SqliteFixityStore::CommitIfDue()
{
    m_impl->RequireOpen();
    m_impl->CommitIfDue();
}

void SqliteFixityStore::Close()
{
    Impl& impl = *m_impl;
    if (!impl.db)
        return;
    try {
        impl.Commit();
    } catch (...) {
        impl.Release();
        throw;
    }
    impl.Release();
}

std::optional<FileState> SqliteFixityStore::State(std::string_view path) const
{
    m_impl->RequireOpen();
    Use use(m_impl->state);
    BindBytes(*use, 1, path);
    const int step = sqlite3_step(*use);
    if (step == SQLITE_ROW)
        return ReadState(*use);
    if (step != SQLITE_DONE)
        throw Error(Error::Kind::Failed, std::string("cannot be read: ") + sqlite3_errmsg(m_impl->db));
    return std::nullopt;
}

namespace {

void Visit(sqlite3* db, sqlite3_stmt* statement, const std::function<void(FileState&)>& visit)
{
    int step;
    FileState state;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        ReadStateInto(statement, state);
        visit(state);
    }
    if (step != SQLITE_DONE)
        throw Error(Error::Kind::Failed, std::string("cannot be read: ") + sqlite3_errmsg(db));
}

} // namespace

void SqliteFixityStore::ReadStatesUnder(std::string_view folder, const std::function<void(FileState&)>& visit) const
{
    m_impl->RequireOpen();
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    // BLOBs compare as bytes, and '0' follows '/': what starts with "/a/b/" sorts
    // from "/a/b/" up to "/a/b0", and nothing else does ("/a/b!" sorts before,
    // "/a/bc" after). Below "/" is everything.
    const bool top = folder == "/";
    const std::string lower = top ? std::string("/") : std::string(folder) + '/';
    const std::string upper = top ? std::string("0") : std::string(folder) + '0';
    if (std::optional<FileState> itself = State(folder))
        visit(*itself);
    Use use(m_impl->statesUnder);
    BindBytes(*use, 1, lower);
    BindBytes(*use, 2, upper);
    Visit(m_impl->db, *use, visit);
}

void SqliteFixityStore::ReadEveryState(const std::function<void(const FileState&)>& visit) const
{
    m_impl->RequireOpen();
    Use use(m_impl->everyState);
    int step;
    while ((step = sqlite3_step(*use)) == SQLITE_ROW) {
        RequireSoundRow(*use, kStateKinds, "files");
        visit(ReadState(*use));
    }
    if (step != SQLITE_DONE)
        throw Error(Error::Kind::Failed, std::string("cannot be read: ") + sqlite3_errmsg(m_impl->db));
}

int64_t SqliteFixityStore::BeginRun(const RunRecord& run)
{
    Impl& impl = *m_impl;
    impl.RequireOpen();
    impl.BeginBatch();
    {
        Use use(impl.beginRun);
        sqlite3_bind_int64(*use, 1, run.startedAt);
        BindText(*use, 2, run.host);
        BindText(*use, 3, run.user);
        BindText(*use, 4, run.version);
        BindText(*use, 5, run.options);
        BindText(*use, 6, run.machine);
        const auto textOrNull = [&](int index, const std::string& text) {
            if (text.empty())
                sqlite3_bind_null(*use, index);
            else
                BindText(*use, index, text);
        };
        textOrNull(7, run.share);
        textOrNull(8, run.hostId);
        textOrNull(9, run.tookOverFrom);
        textOrNull(10, run.shareRule);
        textOrNull(11, run.kind);
        if (sqlite3_step(*use) != SQLITE_DONE)
            throw Error(Error::Kind::Failed, "cannot be written: " + impl.Reason());
    }
    impl.currentRun = sqlite3_last_insert_rowid(impl.db);
    for (const std::string& root : run.roots)
        AddRunRoot(root);
    return impl.currentRun;
}

void SqliteFixityStore::AddRunRoot(std::string_view root)
{
    Impl& impl = *m_impl;
    impl.RequireOpen();
    if (impl.currentRun == 0)
        return;
    impl.BeginBatch();
    Use use(impl.addRoot);
    sqlite3_bind_int64(*use, 1, impl.currentRun);
    BindBytes(*use, 2, root);
    if (sqlite3_step(*use) != SQLITE_DONE)
        throw Error(Error::Kind::Failed, "cannot be written: " + impl.Reason());
}

void SqliteFixityStore::RecordMissing(std::string_view path)
{
    Impl& impl = *m_impl;
    impl.RequireOpen();
    if (impl.currentRun == 0 || impl.schema < 4)
        return;
    impl.BeginBatch();
    Use use(impl.addMissing);
    sqlite3_bind_int64(*use, 1, impl.currentRun);
    BindBytes(*use, 2, path);
    if (sqlite3_step(*use) != SQLITE_DONE)
        throw Error(Error::Kind::Failed, "cannot be written: " + impl.Reason());
}

void SqliteFixityStore::EndRun(int64_t endedAt, const RunRecord::Outcome& outcome)
{
    Impl& impl = *m_impl;
    impl.RequireOpen();
    if (impl.currentRun == 0)
        return;
    impl.BeginBatch();
    Use use(impl.endRun);
    sqlite3_bind_int64(*use, 1, impl.currentRun);
    sqlite3_bind_int64(*use, 2, endedAt);
    const size_t counts[] = {outcome.files, outcome.failed,  outcome.newFiles, outcome.changed,
                             outcome.moved, outcome.missing, outcome.unchanged};
    for (size_t i = 0; i < std::size(counts); ++i)
        sqlite3_bind_int64(*use, static_cast<int>(3 + i), static_cast<int64_t>(counts[i]));
    sqlite3_bind_int(*use, 10, outcome.exitStatus);
    sqlite3_bind_int(*use, 11, outcome.stopped);
    sqlite3_bind_int64(*use, 12, static_cast<int64_t>(outcome.edited.value_or(0)));
    sqlite3_bind_int(*use, 13, outcome.cutShort);
    if (sqlite3_step(*use) != SQLITE_DONE)
        throw Error(Error::Kind::Failed, "cannot be written: " + impl.Reason());
}

std::vector<RunRecord> SqliteFixityStore::Runs() const
{
    m_impl->RequireOpen();
    std::vector<RunRecord> runs;
    if (m_impl->schema < 2)
        return runs; // a record of 1.4.0 kept no runs
    sqlite3* db = m_impl->db;
    const auto fail = [db] { throw Error(Error::Kind::Failed, std::string("cannot be read: ") + sqlite3_errmsg(db)); };
    Statement list(db,
                   std::string(R"sql(SELECT id, started_at, ended_at, host, user, version, options, files, failed,
                                    new, changed, moved, missing, unchanged, exit_status, stopped, )sql")
                       + (m_impl->schema >= 4 ? "machine, share" : "NULL, NULL")
                       + (m_impl->schema >= 6 ? ", edited, cut_short, host_id, took_over_from, share_rule, kind"
                                              : ", NULL, NULL, NULL, NULL, NULL, NULL")
                       + " FROM runs ORDER BY id");
    int step;
    while ((step = sqlite3_step(list.Get())) == SQLITE_ROW) {
        sqlite3_stmt* row = list.Get();
        RequireSoundRow(row, kRunKinds, "runs");
        RunRecord& run = runs.emplace_back();
        run.id = sqlite3_column_int64(row, 0);
        run.startedAt = sqlite3_column_int64(row, 1);
        if (sqlite3_column_type(row, 2) != SQLITE_NULL)
            run.endedAt = sqlite3_column_int64(row, 2);
        run.host = ColumnBytes(row, 3);
        run.user = ColumnBytes(row, 4);
        run.version = ColumnBytes(row, 5);
        run.options = ColumnBytes(row, 6);
        run.machine = ColumnBytes(row, 16);
        run.share = ColumnBytes(row, 17);
        run.hostId = ColumnBytes(row, 20);
        run.tookOverFrom = ColumnBytes(row, 21);
        run.shareRule = ColumnBytes(row, 22);
        run.kind = ColumnBytes(row, 23);
        if (sqlite3_column_type(row, 14) != SQLITE_NULL) {
            RunRecord::Outcome outcome;
            size_t* counts[] = {&outcome.files, &outcome.failed,  &outcome.newFiles, &outcome.changed,
                                &outcome.moved, &outcome.missing, &outcome.unchanged};
            for (size_t i = 0; i < std::size(counts); ++i)
                *counts[i] = static_cast<size_t>(sqlite3_column_int64(row, static_cast<int>(7 + i)));
            outcome.exitStatus = sqlite3_column_int(row, 14);
            outcome.stopped = sqlite3_column_int(row, 15) != 0;
            if (sqlite3_column_type(row, 18) != SQLITE_NULL)
                outcome.edited = static_cast<size_t>(sqlite3_column_int64(row, 18));
            outcome.cutShort = sqlite3_column_int(row, 19) != 0;
            run.outcome = outcome;
        }
    }
    if (step != SQLITE_DONE)
        fail();
    Statement roots(db, "SELECT run_id, root FROM run_roots ORDER BY rowid");
    std::unordered_map<int64_t, RunRecord*> byId;
    for (RunRecord& run : runs)
        byId.emplace(run.id, &run);
    while ((step = sqlite3_step(roots.Get())) == SQLITE_ROW) {
        RequireSoundRow(roots.Get(), kPathRowKinds, "run_roots");
        if (const auto found = byId.find(sqlite3_column_int64(roots.Get(), 0)); found != byId.end())
            found->second->roots.push_back(ColumnBytes(roots.Get(), 1));
    }
    if (step != SQLITE_DONE)
        fail();
    return runs;
}

void SqliteFixityStore::ReadMissing(const std::function<void(int64_t runId, std::string_view path)>& visit) const
{
    m_impl->RequireOpen();
    if (m_impl->schema < 4)
        return; // older records kept no list of the files found missing
    sqlite3* db = m_impl->db;
    Statement all(db, "SELECT run_id, path FROM missing ORDER BY rowid");
    sqlite3_stmt* row = all.Get();
    int step;
    while ((step = sqlite3_step(row)) == SQLITE_ROW) {
        RequireSoundRow(row, kPathRowKinds, "missing");
        visit(sqlite3_column_int64(row, 0),
              std::string_view(static_cast<const char*>(sqlite3_column_blob(row, 1)),
                               static_cast<size_t>(sqlite3_column_bytes(row, 1))));
    }
    if (step != SQLITE_DONE)
        throw Error(Error::Kind::Failed, std::string("cannot be read: ") + sqlite3_errmsg(db));
}

void SqliteFixityStore::RecordRestore(const RestoreRecord& restore)
{
    Impl& impl = *m_impl;
    impl.RequireOpen();
    impl.BeginBatch();
    Statement add(impl.db, R"sql(INSERT INTO restores (run_id, path, source_machine, source_path, sha256,
                                                      restored_at, outcome, detail)
                                    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))sql");
    sqlite3_stmt* row = add.Get();
    if (impl.currentRun != 0)
        sqlite3_bind_int64(row, 1, impl.currentRun);
    BindBytes(row, 2, restore.path);
    BindText(row, 3, restore.sourceMachine);
    BindBytes(row, 4, restore.sourcePath);
    BindDigest(row, 5, restore.sha256);
    sqlite3_bind_int64(row, 6, restore.at);
    BindText(row, 7, restore.outcome);
    if (!restore.detail.empty())
        BindText(row, 8, restore.detail);
    if (sqlite3_step(row) != SQLITE_DONE)
        throw Error(Error::Kind::Failed, "cannot be written: " + impl.Reason());
    impl.CommitIfDue();
}

void SqliteFixityStore::ReadRestores(const std::function<void(const RestoreRecord&)>& visit) const
{
    m_impl->RequireOpen();
    if (m_impl->schema < 6)
        return; // no restore was recorded before the table
    sqlite3* db = m_impl->db;
    Statement all(
        db,
        "SELECT run_id, path, source_machine, source_path, sha256, restored_at, outcome, detail FROM restores "
        "ORDER BY rowid");
    sqlite3_stmt* row = all.Get();
    int step;
    while ((step = sqlite3_step(row)) == SQLITE_ROW) {
        RequireSoundRow(row, kRestoreKinds, "restores");
        RestoreRecord restore;
        restore.runId = sqlite3_column_int64(row, 0);
        restore.path = ColumnBytes(row, 1);
        restore.sourceMachine = ColumnBytes(row, 2);
        restore.sourcePath = ColumnBytes(row, 3);
        restore.sha256 = ColumnDigest<32>(row, 4);
        restore.at = sqlite3_column_int64(row, 5);
        restore.outcome = ColumnBytes(row, 6);
        restore.detail = ColumnBytes(row, 7);
        visit(restore);
    }
    if (step != SQLITE_DONE)
        throw Error(Error::Kind::Failed, std::string("cannot be read: ") + sqlite3_errmsg(db));
}

std::string SqliteFixityStore::Identity() const
{
    m_impl->RequireOpen();
    if (m_impl->schema < 6)
        return {};
    return m_impl->Query("SELECT id FROM record_identity", "cannot be read",
                         [](sqlite3_stmt* statement) { return ColumnBytes(statement, 0); });
}

namespace {

// The events' query, for a record of `schema`. A proof keeps no digest of its
// own: it proved the bytes last accepted, which are those of the latest check
// before it that passed with a digest. Each path's history is numbered by the
// accepted checks so far, and a proof takes the digest and rules of the first
// row of its number: one sort of the history, not a look-up per proof.
std::string EventsSql(int schema, bool oneRun)
{
    const std::string run = schema >= 2 ? "COALESCE(run_id, 0)" : "0";
    const std::string later = schema >= 3 ? "rules, proof" : "NULL, NULL";
    const std::string laterTwo = schema >= 2 ? "change, moved_from" : "NULL, NULL";
    // One run's events need the history of its paths only.
    std::string ofRun;
    if (oneRun) {
        ofRun = " WHERE path IN (SELECT path FROM checks WHERE " + run + " = ?1";
        if (schema >= 5)
            ofRun += " UNION SELECT f.path FROM proofs p JOIN files f ON f.id = p.file_id WHERE p.run_id = ?1";
        ofRun += ")";
    }
    std::string sql = "WITH history AS (SELECT 0 AS kind, " + run
        + " AS run, path, id AS seq, checked_at AS at, sha256, verdict, error, " + laterTwo + ", " + later
        + ", version FROM checks" + ofRun;
    if (schema >= 5)
        sql += " UNION ALL SELECT 1, COALESCE(p.run_id, 0), f.path, p.rowid, p.checked_at, NULL, 'ok', '', "
               "'unchanged', NULL, NULL, 'bytes', '' FROM proofs p JOIN files f ON f.id = p.file_id"
            + std::string(oneRun ? " WHERE p.run_id = ?1" : "");
    sql += R"sql(),
numbered AS (
    SELECT *, SUM(CASE WHEN kind = 0 AND (verdict = 'forgotten' OR (verdict = 'ok' AND sha256 IS NOT NULL))
                       THEN 1 ELSE 0 END)
                  OVER (PARTITION BY path ORDER BY run, kind, seq ROWS UNBOUNDED PRECEDING) AS accepted
    FROM history),
events AS (
    SELECT kind, run, path, at,
           CASE WHEN kind = 0 THEN sha256 WHEN accepted = 0 THEN NULL
                ELSE FIRST_VALUE(CASE WHEN verdict = 'forgotten' THEN NULL ELSE sha256 END) OVER accepted_check END,
           verdict, error, change, moved_from,
           CASE WHEN kind = 0 THEN rules WHEN accepted = 0 THEN NULL ELSE FIRST_VALUE(rules) OVER accepted_check END,
           proof, version, seq
    FROM numbered
    WINDOW accepted_check AS (PARTITION BY path, accepted ORDER BY run, kind, seq))
SELECT * FROM events WHERE verdict <> 'forgotten')sql";
    if (oneRun)
        sql += " AND run = ?1";
    if (schema >= 4)
        sql += std::string(" UNION ALL SELECT 2, run_id, path, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                           "rowid FROM missing")
            + (oneRun ? " WHERE run_id = ?1" : "");
    return sql + " ORDER BY 2, 3, 1, 13";
}

} // namespace

void SqliteFixityStore::ReadEvents(std::optional<int64_t> run, const std::function<void(const FileEvent&)>& visit) const
{
    m_impl->RequireOpen();
    sqlite3* db = m_impl->db;
    Statement events(db, EventsSql(m_impl->schema, run.has_value()));
    sqlite3_stmt* row = events.Get();
    if (run)
        sqlite3_bind_int64(row, 1, *run);
    static constexpr FileEvent::Kind kKinds[]
        = {FileEvent::Kind::Check, FileEvent::Kind::Proof, FileEvent::Kind::Missing};
    FileEvent event;
    int step;
    while ((step = sqlite3_step(row)) == SQLITE_ROW) {
        event.kind = kKinds[std::clamp(sqlite3_column_int(row, 0), 0, 2)];
        event.runId = sqlite3_column_int64(row, 1);
        AssignBytes(event.path, row, 2);
        event.at = sqlite3_column_int64(row, 3);
        event.sha256 = ColumnDigest<32>(row, 4);
        event.passed = ColumnBytes(row, 5) == "ok";
        AssignBytes(event.error, row, 6);
        event.change.reset();
        if (sqlite3_column_type(row, 7) != SQLITE_NULL)
            event.change = ChangeOfWord(ColumnBytes(row, 7));
        event.movedFrom.reset();
        if (sqlite3_column_type(row, 8) != SQLITE_NULL)
            event.movedFrom = ColumnBytes(row, 8);
        AssignBytes(event.rules, row, 9);
        event.proof.reset();
        if (sqlite3_column_type(row, 10) != SQLITE_NULL)
            event.proof = ColumnBytes(row, 10) == "bytes" ? CheckProof::Bytes : CheckProof::Decoded;
        AssignBytes(event.version, row, 11);
        visit(event);
    }
    if (step != SQLITE_DONE)
        throw Error(Error::Kind::Failed, std::string("cannot be read: ") + sqlite3_errmsg(db));
}

const std::vector<std::string>& SqliteFixityStore::EditsAdoptedUnderKeptTime() const
{
    return m_impl->keptTimeEdits;
}

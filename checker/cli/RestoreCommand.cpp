#include "RestoreCommand.h"

#include "ConsoleOutput.h"
#include "ExitStatus.h"
#include "JsonLines.h"
#include "JsonPath.h"
#include "RecordOpening.h"
#include "StopSignals.h"
#include "Version.h"
#include "check/Sha256Hash.h"
#include "fixity/ArchiveReport.h"
#include "fixity/OpenFixityStore.h"
#include "fixity/RestorePlan.h"
#include "run/LogEscape.h"
#include "scan/FolderScan.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kChunk = 1 << 20;

// How one restore ended; the words are the record's and the output's.
enum class Outcome { Planned, Restored, TargetChanged, OtherBytes, FetchFailed, NotRegular, WriteFailed, Stopped };

const char* OutcomeWord(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Planned:
        return "planned";
    case Outcome::Restored:
        return "restored";
    case Outcome::TargetChanged:
        return "target changed";
    case Outcome::OtherBytes:
        return "other bytes";
    case Outcome::FetchFailed:
        return "fetch failed";
    case Outcome::NotRegular:
        return "good copy is not a regular file";
    case Outcome::WriteFailed:
        return "cannot write";
    case Outcome::Stopped:
        return "stopped";
    }
    return "planned";
}

const char* RefusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::OutsideRoots:
        return "its path lies outside every folder the record judged";
    case Refusal::NoGoodCopy:
        return "no good copy";
    case Refusal::SameAudioOnly:
        return "no good copy; same audio: ";
    case Refusal::DiskNotMounted:
        return "is its disk mounted?";
    case Refusal::FolderGone:
        return "its folder is gone";
    }
    return "";
}

std::string Quoted(std::string_view path)
{
    std::string text = "'";
    AppendShownPath(text, path);
    return text + "'";
}

std::string Hex(const Sha256& digest)
{
    return HexBytes(digest.data(), digest.size());
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// What the good copy's file says of its owner, mode and time, to be given
// to the restored file.
struct Attributes {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0644;
    timespec mtime{};
    std::string unknownOwner; // another machine's owner or group that has no number here
};

// Bytes as they arrive from a good copy: false from the sink stops the read.
using Sink = std::function<bool(const uint8_t* bytes, size_t count)>;

struct FetchResult {
    Outcome outcome = Outcome::Restored; // Restored: every byte delivered
    std::string detail;
};

// A regular file of this machine, opened without following a last link and
// without blocking on a FIFO, its type checked on the descriptor read.
FetchResult ReadLocal(const std::string& path, Attributes& attributes, const Sink& sink)
{
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info { };
    if (fd.Get() < 0) {
        if (errno == ELOOP)
            return {Outcome::NotRegular, {}};
        return {Outcome::FetchFailed, std::strerror(errno)};
    }
    if (fstat(fd.Get(), &info) != 0)
        return {Outcome::FetchFailed, std::strerror(errno)};
    if (!S_ISREG(info.st_mode))
        return {Outcome::NotRegular, {}};
    attributes = {info.st_uid, info.st_gid, static_cast<mode_t>(info.st_mode & 07777), info.st_mtim, {}};
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
        if (Stopping())
            return {Outcome::Stopped, {}};
        const ssize_t got = read(fd.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {Outcome::FetchFailed, std::strerror(errno)};
        if (got == 0)
            return {};
        if (!sink(buffer.data(), static_cast<size_t>(got)))
            return {Outcome::WriteFailed, {}};
    }
}

// A word for a POSIX shell: single-quoted, each quote closed, escaped and
// reopened. Every byte but NUL, which no path holds, stands for itself.
std::string ShellQuoted(std::string_view text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The command the other machine's shell runs: the path comes from a record,
// untrusted, and reaches that shell only quoted. A link, a FIFO or a device is
// not read; a regular file's owner, group, mode and time come first, on a
// line, then its bytes.
std::string RemoteCommand(std::string_view path)
{
    return "p=" + ShellQuoted(path)
        + "; if [ -f \"$p\" ] && [ ! -h \"$p\" ]; then stat -c '%U %G %a %Y' -- \"$p\" && exec cat -- \"$p\"; "
          "else echo 'not a regular file' >&2; exit 3; fi";
}

// A good copy on another machine, through `command` (ssh by default) run as
// `command -- MACHINE REMOTE-COMMAND` by /bin/sh, so that the user may give it
// options. A stop ends the wait at once and the command with it.
FetchResult ReadRemote(const std::string& command, const std::string& machine, const std::string& path,
                       Attributes& attributes, const Sink& sink)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return {Outcome::FetchFailed, std::strerror(errno)};
    const std::string script = command + " \"$@\"";
    const std::string remote = RemoteCommand(path);
    const pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return {Outcome::FetchFailed, std::strerror(errno)};
    }
    if (child == 0) {
        // A group of its own, so that a stop ends whatever the command started.
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(ends[1], STDOUT_FILENO) < 0)
            _exit(127);
        execl("/bin/sh", "sh", "-c", script.c_str(), "sh", "--", machine.c_str(), remote.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    const Descriptor from(ends[0]);
    FetchResult result;
    std::vector<uint8_t> buffer(kChunk);
    std::string header; // until its line end
    bool headerRead = false;
    for (;;) {
        if (Stopping()) {
            result = {Outcome::Stopped, {}};
            break;
        }
        pollfd waits[2] = {{from.Get(), POLLIN, 0}, {StopWakeDescriptor(), POLLIN, 0}};
        if (poll(waits, waits[1].fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            result = {Outcome::FetchFailed, std::strerror(errno)};
            break;
        }
        if (waits[0].revents == 0)
            continue;
        const ssize_t got = read(from.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result = {Outcome::FetchFailed, std::strerror(errno)};
            break;
        }
        if (got == 0)
            break;
        size_t at = 0;
        if (!headerRead) {
            const uint8_t* end
                = static_cast<const uint8_t*>(std::memchr(buffer.data(), '\n', static_cast<size_t>(got)));
            at = end ? static_cast<size_t>(end - buffer.data()) + 1 : static_cast<size_t>(got);
            header.append(reinterpret_cast<const char*>(buffer.data()), end ? at - 1 : at);
            if (header.size() > 100) {
                result = {Outcome::FetchFailed, "no file's owner, mode and time came first"};
                break;
            }
            if (!end)
                continue;
            char owner[256] = {}, groupName[256] = {};
            unsigned mode = 0;
            long long seconds = 0;
            char extra = 0;
            if (std::sscanf(header.c_str(), "%255s %255s %o %lld%c", owner, groupName, &mode, &seconds, &extra) != 4) {
                result = {Outcome::FetchFailed, "no file's owner, mode and time came first"};
                break;
            }
            // The numbers of users and groups differ between machines; their
            // names are what the two share.
            attributes = {0, 0, static_cast<mode_t>(mode & 07777), {static_cast<time_t>(seconds), 0}, {}};
            const passwd* user = getpwnam(owner);
            const struct group* named = getgrnam(groupName);
            if (user && named) {
                attributes.uid = user->pw_uid;
                attributes.gid = named->gr_gid;
            } else {
                attributes.unknownOwner = std::string(user ? "group '" : "owner '") + (user ? groupName : owner) + "'";
            }
            headerRead = true;
        }
        if (at < static_cast<size_t>(got) && !sink(buffer.data() + at, static_cast<size_t>(got) - at)) {
            result = {Outcome::WriteFailed, {}};
            break;
        }
    }
    if (result.outcome != Outcome::Restored) {
        kill(-child, SIGTERM);
        kill(-child, SIGCONT); // a command stopped for a terminal it may not read
    }
    int wait = 0;
    while (waitpid(child, &wait, 0) < 0 && errno == EINTR) { }
    if (result.outcome == Outcome::Restored && !(WIFEXITED(wait) && WEXITSTATUS(wait) == 0)) {
        if (WIFEXITED(wait) && WEXITSTATUS(wait) == 3)
            return {Outcome::NotRegular, {}};
        return {Outcome::FetchFailed,
                WIFEXITED(wait) ? "'" + command + "' ended with exit status " + std::to_string(WEXITSTATUS(wait))
                                : "'" + command + "' was killed"};
    }
    return result;
}

// The SHA-256 of a file's bytes through its descriptor; none when a read fails.
std::optional<Sha256> HashOf(int fd)
{
    CSha256Hash hash;
    if (!hash.Usable())
        return std::nullopt;
    hash.Begin();
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return hash.Finish();
        hash.Add(buffer.data(), static_cast<size_t>(got));
    }
}

// Whether the file at `path` is still the one the record judged bad: the same
// device, inode, size and time, and where its digest was taken, the same
// bytes. A file that was missing is to be missing still.
bool StillJudgedBad(const std::string& path, const std::optional<FileState>& judged, bool missing, bool readBytes)
{
    struct stat info { };
    if (missing)
        return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
    if (!judged)
        return false;
    if (!readBytes)
        return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && IdentityOf(info) == judged->latest.identity;
    const Descriptor fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0 || fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)
        || IdentityOf(info) != judged->latest.identity)
        return false;
    // A file whose bytes could not all be read when it was judged has no
    // digest to compare: its identity is all the record knows of it.
    return !judged->latest.sha256 || HashOf(fd.Get()) == judged->latest.sha256;
}

struct StepOutcome {
    Outcome outcome = Outcome::Planned;
    std::string detail;              // why, for a failure; what was not kept, for a restore
    std::optional<std::string> kept; // where the damaged file was kept
};

// The new file in the target's folder. Unnamed (O_TMPFILE) where the file
// system allows it, so that nothing is left behind whatever happens before it
// is linked in; otherwise under a name the scan does not queue, removed on
// every failure.
class NewFile {
public:
    explicit NewFile(const std::string& target)
        : m_folder(FolderOf(target))
        , m_name(target.substr(target.rfind('/') + 1))
    {
        m_fd = open(m_folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (m_fd >= 0)
            return;
        std::string pattern = m_folder + "/." + m_name + ".restoring-XXXXXX";
        m_fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (m_fd >= 0)
            m_path = pattern;
    }
    ~NewFile()
    {
        if (m_fd >= 0)
            close(m_fd);
        if (!m_path.empty())
            unlink(m_path.c_str());
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    int Fd() const { return m_fd; }
    // Gives the unnamed file a name beside the target, for the rename; 0 or an errno.
    int Name()
    {
        if (!m_path.empty())
            return 0;
        const std::string fdPath = "/proc/self/fd/" + std::to_string(m_fd);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name
                = m_folder + "/." + m_name + ".restoring-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
            if (linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                m_path = name;
                return 0;
            }
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    }
    const std::string& Path() const { return m_path; }
    // The file has taken the target's name: nothing is left to remove.
    void Placed() { m_path.clear(); }
    int SyncFolder() const
    {
        const Descriptor folder(open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return folder.Get() >= 0 && fsync(folder.Get()) == 0 ? 0 : errno;
    }

private:
    std::string m_folder, m_name, m_path;
    int m_fd = -1;
};

// The damaged file's second name, beside it, which no scan queues.
std::optional<std::string> KeepDamaged(const std::string& target, int& error)
{
    for (int n = 1; n < 100; ++n) {
        const std::string kept = target + (n == 1 ? ".damaged" : ".damaged." + std::to_string(n));
        if (link(target.c_str(), kept.c_str()) == 0)
            return kept;
        if (errno != EEXIST) {
            error = errno;
            return std::nullopt;
        }
    }
    error = EEXIST;
    return std::nullopt;
}

struct RestoreChoices {
    std::string fetchCommand;
    bool discardDamaged = false;
};

// One restore, which leaves the target whole unless it ends restored.
StepOutcome Restore(const RestoreStep& step, const ArchiveReport& report, const std::optional<FileState>& judged,
                    const RestoreChoices& choices)
{
    const std::string target(step.target->path);
    const std::string source(step.source->path);
    const bool missing = step.target->state == CopyState::Missing;
    if (!StillJudgedBad(target, judged, missing, true))
        return {Outcome::TargetChanged, {}, {}};

    NewFile file(target);
    if (file.Fd() < 0)
        return {Outcome::WriteFailed, std::strerror(errno), {}};
    CSha256Hash hash;
    if (!hash.Usable())
        return {Outcome::FetchFailed, "no SHA-256 hasher", {}};
    hash.Begin();
    int writeError = 0;
    const Sink sink = [&](const uint8_t* bytes, size_t count) {
        hash.Add(bytes, count);
        while (count > 0) {
            const ssize_t put = write(file.Fd(), bytes, count);
            if (put < 0 && errno == EINTR && !Stopping())
                continue;
            if (put <= 0) {
                writeError = put < 0 ? errno : EIO;
                return false;
            }
            bytes += put;
            count -= static_cast<size_t>(put);
        }
        return true;
    };
    Attributes attributes;
    const FetchResult fetched = step.local
        ? ReadLocal(source, attributes, sink)
        : ReadRemote(choices.fetchCommand, report.Machines()[step.source->machine].name, source, attributes, sink);
    if (Stopping())
        return {Outcome::Stopped, {}, {}};
    if (fetched.outcome == Outcome::WriteFailed)
        return {Outcome::WriteFailed, std::strerror(writeError), {}};
    if (fetched.outcome != Outcome::Restored)
        return {fetched.outcome, fetched.detail, {}};
    if (hash.Finish() != step.digest)
        return {Outcome::OtherBytes, {}, {}};

    // The good copy's owner, mode and time, where this file system and this
    // user may give them; what was not kept is said.
    std::string notKept;
    if (!attributes.unknownOwner.empty())
        notKept = "owner not kept: no " + attributes.unknownOwner + " here";
    else if (fchown(file.Fd(), attributes.uid, attributes.gid) != 0)
        notKept = std::string("owner not kept: ") + std::strerror(errno);
    if (fchmod(file.Fd(), attributes.mode) != 0)
        notKept += (notKept.empty() ? "" : ", ") + std::string("mode not kept: ") + std::strerror(errno);
    const timespec times[2] = {{0, UTIME_OMIT}, attributes.mtime};
    if (futimens(file.Fd(), times) != 0)
        notKept += (notKept.empty() ? "" : ", ") + std::string("time not kept: ") + std::strerror(errno);
    if (fsync(file.Fd()) != 0)
        return {Outcome::WriteFailed, std::strerror(errno), {}};
    if (Stopping())
        return {Outcome::Stopped, {}, {}};
    if (const int error = file.Name(); error != 0)
        return {Outcome::WriteFailed, std::strerror(error), {}};

    // The last look before the rename: the bytes were read before the fetch,
    // so the identity tells of any change since.
    if (!StillJudgedBad(target, judged, missing, false))
        return {Outcome::TargetChanged, {}, {}};
    std::optional<std::string> kept;
    if (!missing && !choices.discardDamaged) {
        int error = 0;
        kept = KeepDamaged(target, error);
        if (!kept)
            return {Outcome::WriteFailed, std::string("cannot keep the damaged file: ") + std::strerror(error), {}};
    }
    // A file that was missing takes its name only while nothing else has.
    int renamed = missing ? renameat2(AT_FDCWD, file.Path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
                          : rename(file.Path().c_str(), target.c_str());
    // A file system without that rename: a second name never replaces one either.
    if (renamed != 0 && missing && errno == EINVAL && (renamed = link(file.Path().c_str(), target.c_str())) == 0)
        unlink(file.Path().c_str());
    if (renamed != 0) {
        const int error = errno;
        if (kept)
            unlink(kept->c_str());
        if (error == EEXIST)
            return {Outcome::TargetChanged, {}, {}};
        return {Outcome::WriteFailed, std::strerror(error), {}};
    }
    file.Placed();
    if (const int error = file.SyncFolder(); error != 0)
        notKept += (notKept.empty() ? "" : ", ") + std::string("folder not flushed: ") + std::strerror(error);
    return {Outcome::Restored, notKept, kept};
}

std::string StepText(const RestoreStep& step, const ArchiveReport& report, const StepOutcome& done)
{
    const std::string from = report.Machines()[step.source->machine].name + " " + Quoted(step.source->path)
        + (step.sameAudio ? " (same audio, sha256 " : " (sha256 ") + Hex(step.digest) + ")";
    switch (done.outcome) {
    case Outcome::Planned:
        return "restore " + Quoted(step.target->path) + " from " + from + "\n";
    case Outcome::Restored: {
        std::string text = "restored " + Quoted(step.target->path) + " from " + from;
        if (done.kept)
            text += "; damaged file kept as " + Quoted(*done.kept);
        if (!done.detail.empty())
            text += "; " + done.detail;
        return text + "\n";
    }
    default:
        break;
    }
    std::string text = "not restored " + Quoted(step.target->path) + " from " + from + ": " + OutcomeWord(done.outcome);
    if (!done.detail.empty())
        text += " (" + done.detail + ")";
    return text + "\n";
}

std::string StepJson(const RestoreStep& step, const ArchiveReport& report, const StepOutcome& done)
{
    Json object;
    object["type"] = "restore";
    object["machine"] = report.Machines()[step.target->machine].name;
    AddPath(object, step.target->path, "path");
    object["state"] = std::string(CopyStateWord(step.target->state));
    Json from;
    from["machine"] = report.Machines()[step.source->machine].name;
    AddPath(from, step.source->path, "path");
    object["good_copy"] = from;
    object["sha256"] = Hex(step.digest);
    object["same_audio"] = step.sameAudio;
    object["outcome"] = OutcomeWord(done.outcome);
    object["detail"] = done.detail.empty() ? Json(nullptr) : Json(done.detail);
    if (done.kept)
        AddPath(object, *done.kept, "damaged_kept_as");
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string RefusalLine(const Unrestorable& refused, const ArchiveReport& report, bool json)
{
    std::string reason = RefusalText(refused.refusal);
    if (refused.refusal == Refusal::DiskNotMounted)
        reason = "no recorded file of " + Quoted(refused.root) + " is there; " + reason;
    if (refused.refusal == Refusal::SameAudioOnly)
        reason += report.Machines()[refused.sameAudio->machine].name + " " + Quoted(refused.sameAudio->path)
            + " (--same-audio restores from it)";
    if (!json)
        return "cannot restore " + Quoted(refused.copy->path) + ": " + reason + "\n";
    Json object;
    object["type"] = "unrestorable";
    object["machine"] = report.Machines()[refused.copy->machine].name;
    AddPath(object, refused.copy->path, "path");
    object["state"] = std::string(CopyStateWord(refused.copy->state));
    object["reason"] = reason;
    return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace

void RestoreFiles(const CliOptions& options, Output& output, ExitStatus& status)
{
    const std::string machine = options.machine ? options.machine : HostName();
    if (options.apply)
        InstallStopHandlers();
    std::vector<std::string> records(options.dbs.begin(), options.dbs.end());
    std::unique_ptr<ArchiveReport> report;
    try {
        report = std::make_unique<ArchiveReport>(records, std::nullopt, UtcNow());
    } catch (const ReportError& error) {
        ComplainOfRecord(error.record(), error.what());
        output.Close();
        status.Trouble();
        return;
    }
    const RestorePlan plan
        = PlanRestore(*report, machine,
                      {[](std::string_view path) {
                           struct stat info { };
                           return lstat(std::string(path).c_str(), &info) == 0;
                       },
                       [](std::string_view path) {
                           struct stat info { };
                           return stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
                       }},
                      options.sameAudio);
    const bool json = options.format == Format::JsonLines;

    // The record of this machine, claimed as a run claims it: a second
    // restore waits for the first, or is refused, as a second run is.
    std::unique_ptr<FixityStore> store;
    const auto own = std::find_if(report->Machines().begin(), report->Machines().end(),
                                  [&](const ReportMachine& m) { return m.name == machine; });
    if (options.apply && !plan.steps.empty()) {
        const std::string& record = report->RecordOf(static_cast<uint32_t>(own - report->Machines().begin()));
        try {
            store = OpenFixityStore(record, RecordOptions(Stopping, machine));
            RunRecord run = RunOfThisHost(machine, options.given);
            run.kind = kRestoreRun;
            // Restoring into another host's files under its machine's name
            // would write where the record does not say: refused, as a check is.
            if (const std::optional<std::string> other = OtherHostOfMachine(*store, record, machine, run.hostId))
                throw FixityStoreError(FixityStoreError::Kind::Failed,
                                       MachineOfAnotherHost(machine, *other)
                                           + ": restore on that host, or name this host's own machine with "
                                             "--machine");
            store->BeginRun(run);
            // The folders the machine's checks judge stay its copies' folders.
            if (own->lastRun)
                for (const std::string& root : own->lastRun->roots)
                    store->AddRunRoot(root);
        } catch (const FixityStoreError& error) {
            if (error.kind() == FixityStoreError::Kind::Stopped && StopSignal() != 0)
                status.Stop(StopSignal());
            else
                status.Trouble();
            ComplainOfRecord(record, error.what());
            output.Close();
            output.Account(status);
            return;
        }
    }

    const RestoreChoices choices{options.fetchCommand, options.discardDamaged};
    size_t restored = 0, notRestored = 0;
    bool recordFailed = false;
    for (const RestoreStep& step : plan.steps) {
        StepOutcome done;
        if (options.apply) {
            // A restore the stop came before is no event; one it cut short is.
            bool begun = false;
            if (Stopping()) {
                done.outcome = Outcome::Stopped;
            } else {
                std::optional<FileState> judged;
                try {
                    if (step.target->state != CopyState::Missing)
                        judged = store->State(step.target->path);
                } catch (const FixityStoreError& error) {
                    if (!recordFailed)
                        ComplainOfRecord(report->RecordOf(step.target->machine), error.what());
                    recordFailed = true;
                }
                begun = !recordFailed;
                done = recordFailed ? StepOutcome{Outcome::Stopped, {}, {}} : Restore(step, *report, judged, choices);
                if (done.outcome == Outcome::WriteFailed)
                    status.Trouble();
            }
            if (done.outcome == Outcome::Restored)
                ++restored;
            else
                ++notRestored;
            if (begun && !recordFailed) {
                RestoreRecord row;
                row.path = std::string(step.target->path);
                row.sourceMachine = report->Machines()[step.source->machine].name;
                row.sourcePath = std::string(step.source->path);
                row.sha256 = step.digest;
                row.at = UtcNow();
                row.outcome = OutcomeWord(done.outcome);
                row.detail = done.detail;
                try {
                    store->RecordRestore(row);
                } catch (const FixityStoreError& error) {
                    ComplainOfRecord(report->RecordOf(step.target->machine), error.what());
                    recordFailed = true;
                }
            }
        }
        output.Write(json ? StepJson(step, *report, done) : StepText(step, *report, done));
    }
    for (const Unrestorable& refused : plan.refused)
        output.Write(RefusalLine(refused, *report, json));

    if (plan.withoutGoodCopy != 0)
        status.NoGoodCopy();
    else if (!plan.refused.empty() || notRestored != 0)
        status.Fail();
    if (recordFailed)
        status.Trouble();
    if (StopSignal() != 0 && options.apply)
        status.Stop(StopSignal());
    if (store) {
        try {
            RunRecord::Outcome outcome;
            outcome.files = plan.steps.size();
            outcome.failed = notRestored;
            outcome.exitStatus = status.Code();
            outcome.stopped = StopSignal() != 0;
            store->EndRun(UtcNow(), outcome);
            store->Close();
        } catch (const FixityStoreError& error) {
            ComplainOfRecord(report->RecordOf(static_cast<uint32_t>(own - report->Machines().begin())), error.what());
            status.Trouble();
        }
    }

    if (json) {
        Json summary;
        summary["type"] = "summary";
        summary["machine"] = machine;
        summary["applied"] = options.apply;
        summary["to_restore"] = plan.steps.size();
        if (options.apply) {
            summary["restored"] = restored;
            summary["not_restored"] = notRestored;
        }
        summary["cannot_restore"] = plan.refused.size();
        summary["without_good_copy"] = plan.withoutGoodCopy;
        summary["exit_status"] = status.Code();
        output.Write(summary.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    } else {
        std::string text = "machine " + machine + ": to restore " + std::to_string(plan.steps.size());
        if (options.apply)
            text += ", restored " + std::to_string(restored) + ", not restored " + std::to_string(notRestored);
        text += ", cannot restore " + std::to_string(plan.refused.size()) + ", without a good copy "
            + std::to_string(plan.withoutGoodCopy);
        if (!options.apply && !plan.steps.empty())
            text += "; nothing written: --apply restores";
        output.Write(text + "\n");
    }
    output.Close();
    output.Account(status);
}

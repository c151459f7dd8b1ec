// vellark-cli: checks FLAC files in a terminal with the same engine and the
// same log lines as the window.

#include "JsonLines.h"
#include "run/LogLines.h"
#include "run/OrderedRun.h"
#include "run/RunControl.h"
#include "scan/FolderScan.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutputLost = 2;
constexpr int kExitSignalBase = 128;

const char kUsage[] = "Usage: vellark-cli [OPTIONS] PATH...\n"
                      "       vellark-cli [OPTIONS] --files-from FILE [PATH...]\n"
                      "Checks FLAC files for damage: every .flac and .fla file below each folder,\n"
                      "and each other PATH as given.\n"
                      "\n"
                      "  -j, --jobs N           files checked at once (default: the number of processors)\n"
                      "  -q, --quiet            print only failed files and the summary\n"
                      "      --files-from FILE  check the paths listed in FILE too, one per line, after\n"
                      "                         the PATH arguments; folders in it are scanned; - reads\n"
                      "                         standard input; may be given more than once\n"
                      "  -0, --null             the list's paths each end with a NUL byte, not a line end\n"
                      "      --format FORMAT    text (default): a log line per file, then the summary;\n"
                      "                         jsonl: a JSON object per file, then a summary object\n"
                      "      --strict           also check each file against the FLAC format (RFC 9639):\n"
                      "                         its metadata, STREAMINFO against the frames, the frames'\n"
                      "                         numbering and block sizes; a file fails with the first\n"
                      "                         rule it breaks, and a stream without an MD5 signature\n"
                      "                         passes as OK_UNVERIFIED\n"
                      "  -h, --help             show this text\n"
                      "  -V, --version          show the version\n"
                      "\n"
                      "Exit status: 0 all files passed; 1 a file failed or a folder could not be read;\n"
                      "2 bad usage, a list that cannot be read, or output that could not be written;\n"
                      "128+N stopped by signal N: 130 Ctrl-C (SIGINT), 143 SIGTERM, 129 SIGHUP.\n";

enum class Format { Text, JsonLines };

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores to an atomic");
std::atomic<int> g_stopSignal{0};
bool g_handled[NSIG] = {}; // set before the handlers are installed, read by them

extern "C" void OnStopSignal(int signal)
{
    // Like Cancel: files in hand stop after their current read or frame and the
    // summary is written. The run's control takes locks, which a handler must
    // not: the flag is passed on to it by the main thread (PassOnStop). The
    // first signal is the one the exit status tells; a second one ends the
    // program at once.
    int none = 0;
    if (g_stopSignal.compare_exchange_strong(none, signal))
        return;
    // The second one: the handler stays until now, rather than giving way to
    // the default as the first signal is handled, because a runtime that
    // queues signals (ThreadSanitizer does) drops a queued one whose handler
    // is the default by the time it is passed on.
    struct sigaction fallback { };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int stop : kStopSignals)
        if (g_handled[stop])
            sigaction(stop, &fallback, nullptr);
    raise(signal);
}

void InstallStopHandlers()
{
    struct sigaction action { };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int stop : kStopSignals)
        sigaddset(&action.sa_mask, stop);
    for (const int stop : kStopSignals) {
        // An ignored signal stays ignored: nohup, or a job started in the
        // background by a shell, asked for that.
        struct sigaction current { };
        if (sigaction(stop, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        g_handled[stop] = true;
        sigaction(stop, &action, nullptr);
    }
}

bool Stopping()
{
    return g_stopSignal.load(std::memory_order_relaxed) != 0;
}

// On the main thread, which the stop signals reach: a stop cancels the run.
// The run's report looks at least every tick, and a write it is blocked in
// is interrupted by the signal.
void PassOnStop(RunControl& control)
{
    if (Stopping() && control.Running())
        control.Cancel();
}

// The stop handlers leave system calls unrestarted, so that a wait for a list
// ends; a write they interrupt goes on from where it was, as does a short one.
// 0, or the errno of the failure.
int WriteAll(int fd, std::string_view text, const std::function<void()>& interrupted = {})
{
    while (!text.empty()) {
        const ssize_t put = write(fd, text.data(), text.size());
        if (put > 0)
            text.remove_prefix(static_cast<size_t>(put));
        else if (put == 0)
            return EIO;
        else if (errno != EINTR)
            return errno;
        if (interrupted && !text.empty())
            interrupted();
    }
    return 0;
}

void Say(const std::string& text)
{
    WriteAll(STDERR_FILENO, text); // nowhere left to tell a failure
}

void Complain(const std::string& what, const std::string& path, const char* reason)
{
    std::string text = "vellark-cli: " + what + " '";
    AppendEscapedForLog(text, path);
    text += "'";
    text += reason;
    text += '\n';
    Say(text);
}

void Complain(const std::string& what, const std::string& path, int error)
{
    Complain(what, path, (std::string(": ") + std::strerror(error)).c_str());
}

// Standard output, written unbuffered, a line at a time. A run whose results
// were lost must not read as success, so every failure to write is kept, down
// to the close.
class Output {
public:
    // A write a stop interrupts goes on; `interrupted` is told first.
    void Write(std::string_view text, const std::function<void()>& interrupted = {})
    {
        if (m_error == 0)
            m_error = WriteAll(STDOUT_FILENO, text, interrupted);
    }
    void Close()
    {
        // Some file systems tell of a failed write only here; an interrupted
        // close has closed all the same.
        if (close(STDOUT_FILENO) != 0 && errno != EINTR && m_error == 0)
            m_error = errno;
    }
    void Lost(int error) { m_error = error; }
    int Error() const { return m_error; }
    // The message and exit status for lost output, once it is closed.
    int Report() const
    {
        Say(std::string("vellark-cli: cannot write the output: ") + std::strerror(m_error) + "\n");
        return kExitOutputLost;
    }

private:
    int m_error = 0;
};

// The results in queue order, and the live status line on a terminal's standard error.
class Console final : public OrderedRun::Listener {
public:
    Console(const OrderedRun& run, RunControl& control, Output& output, Format format, bool quiet, bool strict,
            bool live)
        : m_run(run)
        , m_control(control)
        , m_queue(control.Queue())
        , m_output(output)
        , m_format(format)
        , m_quiet(quiet)
        , m_strict(strict)
        , m_live(live)
        , m_start(std::chrono::steady_clock::now())
    {
    }

    void FileJudged(const OrderedRun::Result& result) override
    {
        if (!m_quiet || result.outcome == FileOutcome::Failed) {
            ClearStatus();
            const auto interrupted = [this] { PassOnStop(m_control); };
            if (m_format == Format::JsonLines)
                m_output.Write(FileJson(result, result.count, result.path, m_strict) + "\n", interrupted);
            else
                m_output.Write(FileLineHead(result.index, result.count, result.path) + result.verdict + "\n",
                               interrupted);
            // Checking on would only lose more results.
            if (m_output.Error() != 0)
                m_control.Cancel();
        }
        Tick();
    }

    void Tick() override
    {
        PassOnStop(m_control);
        if (!m_live)
            return;
        // A redraw per file would flood a terminal on folders of tiny files.
        const auto now = std::chrono::steady_clock::now();
        if (m_statusShown && now - m_lastDrawn < std::chrono::milliseconds(100))
            return;
        m_lastDrawn = now;
        // The oldest file in hand is the one the output waits for.
        const OrderedRun::InHand hand = m_run.WaitedFor();
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - m_start).count();
        char line[160];
        int length = std::snprintf(line, sizeof line, "\r%zu/%zu files", m_run.Judged(), m_queue.Count());
        if (hand.index != 0 && hand.total > 0)
            length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length), ", file %zu at %d%%",
                                    hand.index, static_cast<int>(hand.done * 100 / hand.total));
        std::snprintf(line + length, sizeof line - static_cast<size_t>(length), ", %lld:%02lld \033[K",
                      static_cast<long long>(elapsed / 60), static_cast<long long>(elapsed % 60));
        Say(line);
        m_statusShown = true;
    }

    void ClearStatus()
    {
        if (m_statusShown) {
            Say("\r\033[K");
            m_statusShown = false;
        }
    }

    void WriteSummary(size_t started, size_t unreadableFolders)
    {
        const std::vector<size_t>& failed = m_run.Failed();
        if (m_format == Format::JsonLines) {
            m_output.Write(SummaryJson(started, m_queue.Count(), failed, unreadableFolders) + "\n");
            return;
        }
        m_output.Write(SummaryLine(started, failed) + "\n");
    }

private:
    const OrderedRun& m_run;
    RunControl& m_control;
    const FileQueue& m_queue;
    Output& m_output;
    const Format m_format;
    const bool m_quiet;
    const bool m_strict;
    const bool m_live;
    const std::chrono::steady_clock::time_point m_start;
    bool m_statusShown = false;
    std::chrono::steady_clock::time_point m_lastDrawn;
};

int Usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "vellark-cli: %s\n", problem);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

bool ParseJobs(const char* text, unsigned& jobs)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 4096 || text[0] == '-')
        return false;
    jobs = static_cast<unsigned>(value);
    return true;
}

struct ListRead {
    enum End { Whole, Stopped, HoldsNul, Failed } end = Whole;
    int error = 0; // the errno when Failed
};

// Appends the paths of a list, each ended by `separator` (the last one may
// lack it); empty entries name nothing and are passed over. A stop ends the
// reading, also while open() or read() waits for the list's writer: the
// handlers leave those calls unrestarted. (A stop landing in the instant
// between the look at the flag and the call leaves the call waiting; a second
// stop ends the program.)
ListRead ReadList(const char* name, char separator, bool inputOpen, std::vector<std::string>& paths)
{
    const bool standardInput = std::strcmp(name, "-") == 0;
    if (standardInput && !inputOpen)
        return {ListRead::Failed, EBADF}; // what stands in for it is no list
    if (Stopping())
        return {ListRead::Stopped};
    int fd = STDIN_FILENO;
    while (!standardInput && (fd = open(name, O_RDONLY | O_CLOEXEC)) < 0) {
        if (errno != EINTR)
            return {ListRead::Failed, errno};
        if (Stopping())
            return {ListRead::Stopped};
    }
    ListRead result;
    std::vector<char> buffer(size_t{1} << 16);
    std::string entry;
    for (;;) {
        if (Stopping()) {
            result = {ListRead::Stopped};
            break;
        }
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result = {ListRead::Failed, errno};
            break;
        }
        if (got == 0) {
            if (!entry.empty())
                paths.push_back(std::move(entry));
            break;
        }
        const char* data = buffer.data();
        const char* const end = data + got;
        // No path holds a NUL byte: it is a list written for -0, and its first
        // entry would be taken for all of it.
        if (separator != '\0' && std::memchr(data, '\0', static_cast<size_t>(got))) {
            result = {ListRead::HoldsNul};
            break;
        }
        for (const char* cut;
             (cut = static_cast<const char*>(std::memchr(data, separator, static_cast<size_t>(end - data))));
             data = cut + 1) {
            entry.append(data, cut);
            if (!entry.empty())
                paths.push_back(entry);
            entry.clear();
        }
        entry.append(data, end);
    }
    if (!standardInput)
        close(fd);
    return result;
}

// A closed standard descriptor would be handed to the next file opened, and
// the output or messages written into it. Which of them were closed.
struct ClosedAtStart {
    bool input = false;
    bool output = false;
};

ClosedAtStart GuardStandardDescriptors()
{
    ClosedAtStart closed;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        closed.input = closed.input || fd == STDIN_FILENO;
        closed.output = closed.output || fd == STDOUT_FILENO;
        const int placeholder = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (placeholder != fd && placeholder >= 0)
            close(placeholder);
    }
    return closed;
}

// A scan holds a descriptor per folder level; deep trees need more than the
// usual soft limit, and the hard limit is ours to take.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    Output output;
    const ClosedAtStart closed = GuardStandardDescriptors();
    if (closed.output)
        output.Lost(EBADF);

    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned jobs = processors > 0 ? static_cast<unsigned>(processors) : 1;
    bool quiet = false;
    char listSeparator = '\n';
    Format format = Format::Text;
    std::vector<const char*> lists;

    bool strict = false;
    enum { kFilesFrom = 256, kFormat, kStrict };
    static const option kOptions[] = {
        {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},
        {"files-from", required_argument, nullptr, kFilesFrom},
        {"null", no_argument, nullptr, '0'},
        {"format", required_argument, nullptr, kFormat},
        {"strict", no_argument, nullptr, kStrict},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, ":j:q0hV", kOptions, nullptr)) != -1;) {
        switch (option) {
        case 'j':
            if (!ParseJobs(optarg, jobs))
                return Usage((std::string("not a number of jobs: ") + optarg).c_str());
            break;
        case 'q':
            quiet = true;
            break;
        case kFilesFrom:
            lists.push_back(optarg);
            break;
        case '0':
            listSeparator = '\0';
            break;
        case kFormat:
            if (std::strcmp(optarg, "text") == 0)
                format = Format::Text;
            else if (std::strcmp(optarg, "jsonl") == 0)
                format = Format::JsonLines;
            else
                return Usage((std::string("unknown format: ") + optarg).c_str());
            break;
        case kStrict:
            strict = true;
            break;
        case 'h':
            output.Write(kUsage);
            output.Close();
            return output.Error() != 0 ? output.Report() : kExitPassed;
        case 'V':
            output.Write("vellark-cli " VELLARK_VERSION "\n");
            output.Close();
            return output.Error() != 0 ? output.Report() : kExitPassed;
        case ':':
            return Usage("an option needs a value");
        default:
            return Usage("unknown option");
        }
    }
    if (optind >= argc && lists.empty())
        return Usage("no path given");
    if (output.Error() != 0)
        return output.Report(); // nothing could be told of the files checked

    // The handlers come before the lists and the scan, so a stop there too
    // ends the program with its summary: a list may wait for its writer, and
    // a scan of a large tree take minutes.
    RunControl control;
    control.Start();
    InstallStopHandlers();

    std::vector<std::string> paths(argv + optind, argv + argc);
    for (const char* list : lists) {
        const ListRead read = ReadList(list, listSeparator, !closed.input, paths);
        if (read.end == ListRead::Stopped)
            break;
        if (read.end == ListRead::HoldsNul) {
            Complain("the list", list, " holds a NUL byte; NUL-separated lists need -0");
            return kExitUsage;
        }
        if (read.end == ListRead::Failed) {
            Complain("cannot read the list", list, read.error);
            return kExitUsage;
        }
    }
    RaiseDescriptorLimit();

    size_t unreadableFolders = 0;
    const UnreadableFolder unreadable = [&](const std::string& folder, int error) {
        ++unreadableFolders;
        Complain("cannot read folder", folder, error);
    };
    const ScanStopped stopped = [] { return Stopping(); };
    for (const std::string& path : paths) {
        if (Stopping())
            break; // nothing joins the queue after a stop
        struct stat info { };
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            ScanFolder(control.Queue(), path, unreadable, stopped);
        else
            AddToQueue(control.Queue(), path); // named by the user: tested whatever its name
    }
    paths = {};

    // No more workers than files: the queue is complete before the run. A
    // stop that came before the run starts no file.
    RunSettings settings;
    settings.workers = static_cast<unsigned>(std::clamp<size_t>(control.Queue().Count(), 1, jobs));
    settings.jobs = jobs; // a job not given a file of its own hashes a file's audio beside its decoder
    settings.strict = strict;
    PassOnStop(control);
    OrderedRun run(control, settings);
    Console console(run, control, output, format, quiet, strict, isatty(STDERR_FILENO) == 1);
    const size_t started = run.Run(console);
    console.ClearStatus();
    console.WriteSummary(started, unreadableFolders);
    output.Close();

    if (output.Error() != 0)
        return output.Report();
    if (const int signal = g_stopSignal.load(); signal != 0)
        return kExitSignalBase + signal;
    return run.Failed().empty() && unreadableFolders == 0 ? kExitPassed : kExitFailed;
}

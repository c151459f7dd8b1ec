// vellark-cli: checks FLAC files in a terminal with the same engine and the
// same log lines as the window.

#include "OrderedRun.h"
#include "run/RunControl.h"
#include "run/TestRun.h"
#include "scan/FolderScan.h"

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kExitPassed = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

const char kUsage[] = "Usage: vellark-cli [OPTIONS] PATH...\n"
                      "Checks FLAC files for damage: every .flac and .fla file below each folder,\n"
                      "and each other PATH as given.\n"
                      "\n"
                      "  -j, --jobs N   files checked at once (default: the number of processors)\n"
                      "  -q, --quiet    print only failed files and the summary\n"
                      "  -h, --help     show this text\n"
                      "  -V, --version  show the version\n"
                      "\n"
                      "Exit status: 0 all files passed, 1 a file failed, 2 bad usage, 130 interrupted.\n";

RunControl g_control;
static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt handler stores to atomics");
std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int)
{
    // Like Cancel: files in hand stop after their current frame. A second
    // Ctrl-C gets the default action, as the handler resets itself.
    g_interrupted.store(true);
    g_control.m_bKeepRunning.store(false);
}

void WriteOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The live status line on a terminal's standard error.
class Console final : public OrderedRun::Listener {
public:
    Console(const OrderedRun& run, bool quiet, bool live)
        : m_run(run)
        , m_quiet(quiet)
        , m_live(live)
        , m_start(std::chrono::steady_clock::now())
    {
    }

    void FileJudged(const OrderedRun::Result& result) override
    {
        if (result.outcome == FileOutcome::Failed) {
            ++m_errors;
            AppendIndex(m_failed, result.index);
        }
        if (!m_quiet || result.outcome == FileOutcome::Failed) {
            ClearStatus();
            WriteOut(FileLineHead(result.index, m_run.Paths().size(), m_run.Paths()[result.index - 1]) + result.verdict
                     + "\n");
        }
        Tick();
    }

    void Tick() override
    {
        if (!m_live)
            return;
        // A redraw per file would flood a terminal on folders of tiny files.
        const auto now = std::chrono::steady_clock::now();
        if (m_statusShown && now - m_lastDrawn < std::chrono::milliseconds(100))
            return;
        m_lastDrawn = now;
        // The oldest file in hand is the one the output waits for.
        size_t index = 0;
        int64_t total = 0;
        int64_t done = 0;
        for (const auto& worker : m_run.Workers()) {
            const size_t candidate = worker.index.load(std::memory_order_relaxed);
            if (candidate != 0 && (index == 0 || candidate < index)) {
                index = candidate;
                total = worker.total.load(std::memory_order_relaxed);
                done = worker.done.load(std::memory_order_relaxed);
            }
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - m_start).count();
        char line[160];
        int length = std::snprintf(line, sizeof line, "\r%zu/%zu files", m_run.Judged(), m_run.Paths().size());
        if (index != 0 && total > 0)
            length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length), ", file %zu at %d%%",
                                    index, static_cast<int>(done * 100 / total));
        std::snprintf(line + length, sizeof line - static_cast<size_t>(length), ", %lld:%02lld \033[K",
                      static_cast<long long>(elapsed / 60), static_cast<long long>(elapsed % 60));
        std::fputs(line, stderr);
        m_statusShown = true;
    }

    void ClearStatus()
    {
        if (m_statusShown) {
            std::fputs("\r\033[K", stderr);
            m_statusShown = false;
        }
    }

    size_t Errors() const { return m_errors; }
    const std::string& Failed() const { return m_failed; }

private:
    const OrderedRun& m_run;
    const bool m_quiet;
    const bool m_live;
    const std::chrono::steady_clock::time_point m_start;
    bool m_statusShown = false;
    std::chrono::steady_clock::time_point m_lastDrawn;
    size_t m_errors = 0;
    std::string m_failed;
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

} // namespace

int main(int argc, char** argv)
{
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned jobs = processors > 0 ? static_cast<unsigned>(processors) : 1;
    bool quiet = false;

    static const option kOptions[] = {
        {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, ":j:qhV", kOptions, nullptr)) != -1;) {
        switch (option) {
        case 'j':
            if (!ParseJobs(optarg, jobs))
                return Usage((std::string("not a number of jobs: ") + optarg).c_str());
            break;
        case 'q':
            quiet = true;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return kExitPassed;
        case 'V':
            std::puts("vellark-cli " VELLARK_VERSION);
            return kExitPassed;
        case ':':
            return Usage("an option needs a value");
        default:
            return Usage("unknown option");
        }
    }
    if (optind >= argc)
        return Usage("no path given");

    for (int i = optind; i < argc; ++i) {
        struct stat info { };
        if (stat(argv[i], &info) == 0 && S_ISDIR(info.st_mode))
            ScanFolder(g_control.m_fileList, argv[i]);
        else
            AddToQueue(g_control.m_fileList, argv[i]); // named by the user: tested whatever its name
    }

    struct sigaction action { };
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    g_control.m_bKeepRunning = true;
    OrderedRun run(g_control.m_fileList.Snapshot(), jobs, g_control);
    Console console(run, quiet, isatty(STDERR_FILENO) == 1);
    const size_t started = run.Run(console);
    console.ClearStatus();
    WriteOut(SummaryLine(started, console.Errors(), console.Failed()) + "\n");

    if (g_interrupted)
        return kExitInterrupted;
    return console.Errors() == 0 ? kExitPassed : kExitFailed;
}

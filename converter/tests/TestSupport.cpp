#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarnel::test {

namespace {

    namespace fs = std::filesystem;

    constexpr const char* kSetpriv = "/usr/bin/setpriv";

    [[noreturn]] void Fail(const std::string& what)
    {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }

    bool RunningAsRoot()
    {
        return geteuid() == 0;
    }

    // nobody cannot reach into a build folder under a private home, so it runs a copy kept here.
    const fs::path& UnprivilegedBinary()
    {
        static const TempDir dir;
        static const fs::path copy = [] {
            const fs::path target = dir / "quarnel";
            fs::copy_file(QUARNEL_BINARY, target);
            fs::permissions(target,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                | fs::perms::others_read | fs::perms::others_exec);
            return target;
        }();
        return copy;
    }

    void DrainPipes(int outFd, int errFd, RunResult& result)
    {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open = 2;
        while (open > 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Fail("poll");
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }

    std::string ReadChildString(pid_t pid, std::uint64_t address)
    {
        std::string text;
        while (text.size() < 4096) {
            errno = 0;
            const long word = ptrace(PTRACE_PEEKDATA, pid, address + text.size(), nullptr);
            if (errno != 0) {
                break;
            }
            const char* bytes = reinterpret_cast<const char*>(&word);
            for (std::size_t i = 0; i < sizeof word; ++i) {
                if (bytes[i] == '\0') {
                    return text;
                }
                text += bytes[i];
            }
        }
        return text;
    }

    bool IsOpenOf(pid_t pid, const __ptrace_syscall_info& info, const std::string& path)
    {
        if (info.entry.nr == SYS_openat) {
            return ReadChildString(pid, info.entry.args[1]) == path;
        }
#ifdef SYS_open
        if (info.entry.nr == SYS_open) {
            return ReadChildString(pid, info.entry.args[0]) == path;
        }
#endif
        return false;
    }

    // Follows the traced child's system calls until an open of `path` has returned a descriptor,
    // runs whileHeld and lets the child go on untraced. Returns the child's wait status if it ended
    // before that.
    std::optional<int> HoldAfterOpening(pid_t pid, const std::string& path, const std::function<void()>& whileHeld)
    {
        int status = 0;
        // The child stops once execve has loaded quarnel.
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
            Fail("waitpid for the traced child");
        }
        if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
            Fail("ptrace(PTRACE_SETOPTIONS)");
        }
        bool openingPath = false;
        int pendingSignal = 0;
        for (;;) {
            if (ptrace(PTRACE_SYSCALL, pid, nullptr, pendingSignal) != 0) {
                Fail("ptrace(PTRACE_SYSCALL)");
            }
            pendingSignal = 0;
            if (waitpid(pid, &status, 0) != pid) {
                Fail("waitpid for the traced child");
            }
            if (!WIFSTOPPED(status)) {
                return status;
            }
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                pendingSignal = WSTOPSIG(status);
                continue;
            }
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
                Fail("ptrace(PTRACE_GET_SYSCALL_INFO)");
            }
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                openingPath = IsOpenOf(pid, info, path);
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
                if (openingPath && info.exit.is_error == 0) {
                    whileHeld();
                    if (ptrace(PTRACE_DETACH, pid, nullptr, 0) != 0) {
                        Fail("ptrace(PTRACE_DETACH)");
                    }
                    return std::nullopt;
                }
                openingPath = false;
            }
        }
    }

} // namespace

RunResult RunQuarnel(const std::vector<std::string>& args, const RunOptions& options)
{
    std::vector<std::string> argv;
    if (options.asUnprivilegedUser && RunningAsRoot()) {
        argv = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--", UnprivilegedBinary().string()};
    } else {
        argv = {QUARNEL_BINARY};
    }
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<std::string> envp;
    for (const auto& [name, value] : options.environment) {
        envp.push_back(name + "=" + value);
    }
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name); value != nullptr && !options.environment.contains(name)) {
            envp.push_back(std::string(name) + "=" + value);
        }
    }

    // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
    std::vector<char*> argvPointers;
    for (std::string& a : argv) {
        argvPointers.push_back(a.data());
    }
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (std::string& e : envp) {
        envPointers.push_back(e.data());
    }
    envPointers.push_back(nullptr);
    const std::string cwd = options.workingDirectory.string();

    const bool traced = !options.holdAfterOpening.empty();
    rlimit fileSizeLimit{};
    if (options.fileSizeLimit) {
        fileSizeLimit.rlim_cur = fileSizeLimit.rlim_max = static_cast<rlim_t>(*options.fileSizeLimit);
    }

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        Fail("pipe2");
    }
    int input = -1;
    if (options.input) {
        // Written whole before the start, so neither side can wait on the other; it must fit into
        // the pipe's buffer (64 KiB on Linux).
        int inPipe[2];
        if (options.input->size() > 65536 || pipe2(inPipe, O_CLOEXEC) != 0
            || write(inPipe[1], options.input->data(), options.input->size())
                != static_cast<ssize_t>(options.input->size())) {
            Fail("input pipe");
        }
        close(inPipe[1]);
        input = inPipe[0];
    }
    const pid_t pid = fork();
    if (pid < 0) {
        Fail("fork");
    }
    if (pid == 0) {
        if (input < 0) {
            input = open("/dev/null", O_RDONLY);
        }
        if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(outPipe[1], STDOUT_FILENO) < 0
            || dup2(errPipe[1], STDERR_FILENO) < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0)
            || (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)) {
            _exit(127);
        }
        // An ignored SIGXFSZ would stay ignored across execve and hide what quarnel does itself.
        if (options.fileSizeLimit
            && (signal(SIGXFSZ, SIG_DFL) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &fileSizeLimit) != 0)) {
            _exit(127);
        }
        execve(argvPointers[0], argvPointers.data(), envPointers.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (input >= 0) {
        close(input);
    }

    std::optional<int> ended;
    if (traced) {
        ended = HoldAfterOpening(pid, options.holdAfterOpening, options.whileHeld);
    }
    RunResult result;
    DrainPipes(outPipe[0], errPipe[0], result);
    int status = ended.value_or(0);
    while (!ended && waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            Fail("waitpid");
        }
    }
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

bool UnprivilegedRunAvailable()
{
    if (!RunningAsRoot()) {
        return true;
    }
    static const bool available = [] {
        if (access(kSetpriv, X_OK) != 0) {
            return false;
        }
        RunOptions options;
        options.asUnprivilegedUser = true;
        const RunResult probe = RunQuarnel({}, options);
        return probe.exitStatus == 0 && probe.out.starts_with("Usage:");
    }();
    return available;
}

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "quarnel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        Fail("mkdtemp");
    }
    path_ = pattern;
    fs::permissions(path_, fs::perms::all);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::optional<fs::path> CodePageDataDir()
{
    const char* overridden = std::getenv("QUARNEL_CODEPAGE_DATA");
    const fs::path dir = overridden != nullptr && *overridden != '\0' ? overridden : QUARNEL_DEFAULT_CODEPAGE_DATA;
    std::error_code ec;
    if (fs::is_regular_file(dir / "locales.tsv", ec) && fs::is_directory(dir / "ansi", ec)) {
        return dir;
    }
    return std::nullopt;
}

} // namespace quarnel::test

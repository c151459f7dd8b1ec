#include "testsupport/ProcessRun.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

[[noreturn]] void Fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// A descriptor closed when it goes, so that a failure part way leaks none.
class Fd {
public:
    Fd() = default;
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int Get() const { return m_fd; }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }
    void Close() { Reset(); }

private:
    int m_fd = -1;
};

void MakePipe(Fd& readEnd, Fd& writeEnd)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        Fail("pipe2");
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
}

// The child is killed and reaped when the test's side fails before it has
// waited for it, so that no process outlives the run.
class Child {
public:
    explicit Child(pid_t pid)
        : m_pid(pid)
    {
    }
    ~Child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            Wait(&status);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_pid; }
    // A signal handled by the test must not cost it the child's status.
    bool Wait(int* status, int flags = 0) const
    {
        pid_t got;
        while ((got = waitpid(m_pid, status, flags)) < 0 && errno == EINTR) { }
        return got == m_pid;
    }
    void Reaped() { m_pid = -1; }

private:
    pid_t m_pid;
};

std::string ReadChildString(pid_t pid, std::uint64_t address)
{
    std::string text;
    while (text.size() < 4096) {
        errno = 0;
        const long word = ptrace(PTRACE_PEEKDATA, pid, address + text.size(), nullptr);
        if (errno != 0)
            break;
        const char* bytes = reinterpret_cast<const char*>(&word);
        for (std::size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == '\0')
                return text;
            text += bytes[i];
        }
    }
    return text;
}

bool IsOpenOf(pid_t pid, const __ptrace_syscall_info& info, const std::string& path)
{
    if (info.entry.nr == SYS_openat)
        return ReadChildString(pid, info.entry.args[1]) == path;
#ifdef SYS_open
    if (info.entry.nr == SYS_open)
        return ReadChildString(pid, info.entry.args[0]) == path;
#endif
    return false;
}

// Follows the traced child's system calls until an open of `path` has
// returned a descriptor, runs whileHeld and lets the child go on untraced.
// Returns the child's wait status if it ended before that.
std::optional<int> HoldAfterOpening(const Child& child, const std::string& path, const std::function<void()>& whileHeld)
{
    const pid_t pid = child.Pid();
    int status = 0;
    // The child stops once execve has loaded the program.
    if (!child.Wait(&status) || !WIFSTOPPED(status))
        Fail("waitpid for the traced child");
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        Fail("ptrace(PTRACE_SETOPTIONS)");
    bool openingPath = false;
    int pendingSignal = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, pendingSignal) != 0)
            Fail("ptrace(PTRACE_SYSCALL)");
        pendingSignal = 0;
        if (!child.Wait(&status))
            Fail("waitpid for the traced child");
        if (!WIFSTOPPED(status))
            return status;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pendingSignal = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            Fail("ptrace(PTRACE_GET_SYSCALL_INFO)");
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            openingPath = IsOpenOf(pid, info, path);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            if (openingPath && info.exit.is_error == 0) {
                whileHeld();
                if (ptrace(PTRACE_DETACH, pid, nullptr, 0) != 0)
                    Fail("ptrace(PTRACE_DETACH)");
                return std::nullopt;
            }
            openingPath = false;
        }
    }
}

// Ignores SIGPIPE while it lives: a child that stops reading its input is not
// waited for, its output is.
class PipeSignalIgnored {
public:
    PipeSignalIgnored()
    {
        struct sigaction ignore { };
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &m_previous);
    }
    ~PipeSignalIgnored() { sigaction(SIGPIPE, &m_previous, nullptr); }
    PipeSignalIgnored(const PipeSignalIgnored&) = delete;
    PipeSignalIgnored& operator=(const PipeSignalIgnored&) = delete;

private:
    struct sigaction m_previous { };
};

bool Retryable(int error)
{
    return error == EINTR || error == EAGAIN;
}

} // namespace

ProcessResult RunProcess(const std::vector<std::string>& args, const OutputWatcher& onOutput, const ProcessSetup& setup)
{
    if (args.empty())
        throw std::invalid_argument("RunProcess: no program to run");

    // Everything the child needs is made before fork: only async-signal-safe
    // calls after it, as the test may have other threads.
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (std::string& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    std::vector<char*> envPointers;
    char** envp = environ;
    if (setup.environment) {
        for (const auto& [name, value] : *setup.environment)
            envStrings.push_back(name + "=" + value);
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name); value != nullptr && !setup.environment->contains(name))
                envStrings.push_back(std::string(name) + "=" + value);
        }
        for (std::string& entry : envStrings)
            envPointers.push_back(entry.data());
        envPointers.push_back(nullptr);
        envp = envPointers.data();
    }
    const std::string cwd = setup.workingDirectory.string();
    const std::string outputFile = setup.outputFile.value_or("");
    const bool traced = !setup.holdAfterOpening.empty();
    const bool unprivileged = setup.asUnprivilegedUser && geteuid() == 0;
    rlimit fileSizeLimit{};
    if (setup.fileSizeLimit)
        fileSizeLimit.rlim_cur = fileSizeLimit.rlim_max = static_cast<rlim_t>(*setup.fileSizeLimit);

    Fd outRead, outWrite, errRead, errWrite, inRead, inWrite;
    MakePipe(outRead, outWrite);
    MakePipe(errRead, errWrite);
    if (setup.outputPipeSize > 0)
        fcntl(outWrite.Get(), F_SETPIPE_SZ, setup.outputPipeSize);
    size_t fed = 0;
    if (setup.input) {
        MakePipe(inRead, inWrite);
        fcntl(inWrite.Get(), F_SETFL, O_NONBLOCK);
        // What fits in the pipe is there before the start, so a child that
        // reads before the test starts reading its output (as while it is
        // held) does not wait on it.
        const ssize_t put = write(inWrite.Get(), setup.input->data(), setup.input->size());
        fed = put > 0 ? static_cast<size_t>(put) : 0;
        if (fed == setup.input->size())
            inWrite.Close();
    } else if (!setup.inputClosed) {
        inRead.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (inRead.Get() < 0)
            Fail("open /dev/null");
    }

    const pid_t pid = fork();
    if (pid < 0)
        Fail("fork");
    if (pid == 0) {
        if (setup.inputClosed)
            close(STDIN_FILENO);
        else if (dup2(inRead.Get(), STDIN_FILENO) < 0)
            _exit(127);
        if (!setup.outputFile) {
            if (dup2(outWrite.Get(), STDOUT_FILENO) < 0)
                _exit(127);
        } else if (outputFile.empty()) {
            close(STDOUT_FILENO);
        } else {
            const int file = open(outputFile.c_str(), O_WRONLY | O_CLOEXEC);
            if (file < 0 || dup2(file, STDOUT_FILENO) < 0)
                _exit(127);
        }
        if (dup2(errWrite.Get(), STDERR_FILENO) < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0))
            _exit(127);
        if (setup.fileSizeLimit) {
            // An ignored SIGXFSZ would stay ignored across execve and hide
            // what the program does itself.
            struct sigaction byDefault { };
            byDefault.sa_handler = SIG_DFL;
            if (sigaction(SIGXFSZ, &byDefault, nullptr) != 0 || setrlimit(RLIMIT_FSIZE, &fileSizeLimit) != 0)
                _exit(127);
        }
        if (unprivileged
            && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0
                || setresuid(65534, 65534, 65534) != 0))
            _exit(127);
        if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(127);
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    Child child(pid);
    outWrite.Close();
    errWrite.Close();
    inRead.Close();
    const PipeSignalIgnored pipeSignalIgnored;

    std::optional<int> ended;
    if (traced)
        ended = HoldAfterOpening(child, setup.holdAfterOpening, setup.whileHeld);

    ProcessResult result;
    pollfd fds[3] = {{outRead.Get(), POLLIN, 0}, {errRead.Get(), POLLIN, 0}, {inWrite.Get(), POLLOUT, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    bool outOpen = true;
    for (int streams = 2; streams > 0;) {
        if (setup.probe) // a closed descriptor is left out of the poll, and so is output held back
            fds[0].fd = outOpen && setup.probe(pid) ? outRead.Get() : -1;
        if (poll(fds, 3, setup.probe ? 1 : -1) < 0) {
            // A signal the test handles ends the wait, not the run.
            if (errno == EINTR)
                continue;
            Fail("poll");
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t put = write(fds[2].fd, setup.input->data() + fed, setup.input->size() - fed);
            if (put > 0)
                fed += static_cast<size_t>(put);
            if ((put < 0 && !Retryable(errno)) || fed == setup.input->size()) {
                inWrite.Close();
                fds[2].fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
                if (i == 0)
                    onOutput(pid, result.out);
            } else if (got == 0 || !Retryable(errno)) {
                fds[i].fd = -1;
                outOpen = outOpen && i != 0;
                --streams;
            }
        }
    }
    inWrite.Close();

    int status = ended.value_or(0);
    if (!ended && !child.Wait(&status))
        Fail("waitpid");
    child.Reaped();
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessSetup& setup)
{
    return RunProcess(
        args, [](pid_t, const std::string&) {}, setup);
}

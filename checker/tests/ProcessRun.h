#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a program with its standard output and error captured. `onOutput` sees
// standard output as it grows and may act on the running process.
struct ProcessResult {
    int status = -1; // exit status, or 128 + signal
    int signal = 0;  // the signal that ended the process, 0 when it exited
    std::string out;
    std::string err;
};

struct ProcessSetup {
    // Fed to standard input, which is then closed; unset, the input is inherited.
    std::optional<std::string> input = std::nullopt;
    // Standard input closed instead.
    bool inputClosed = false;
    // Opened as standard output instead of capturing it; "" leaves it closed.
    std::optional<std::string> outputFile = std::nullopt;
    // The captured output's pipe resized to this many bytes (F_SETPIPE_SZ), when not 0.
    int outputPipeSize = 0;
    // Asked about every millisecond while the process runs, to watch it and act
    // on it; standard output is left unread while it answers false.
    std::function<bool(pid_t)> probe = nullptr;
};

template <typename OnOutput>
ProcessResult RunProcess(const std::vector<std::string>& args, OnOutput onOutput, const ProcessSetup& setup = {})
{
    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return {};
    if (setup.input && pipe2(inPipe, O_CLOEXEC) != 0)
        return {};
    if (setup.outputPipeSize > 0)
        fcntl(outPipe[1], F_SETPIPE_SZ, setup.outputPipeSize);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!setup.outputFile)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    else if (setup.outputFile->empty())
        posix_spawn_file_actions_addclose(&actions, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, setup.outputFile->c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (setup.input)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    else if (setup.inputClosed)
        posix_spawn_file_actions_addclose(&actions, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (setup.input) {
        close(inPipe[0]);
        fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    }

    // A child that stops reading its input is not waited for: its output is.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    ProcessResult result;
    size_t fed = 0;
    pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
    if (setup.input && setup.input->empty()) {
        close(inPipe[1]);
        fds[2].fd = -1;
    }
    std::string* sinks[2] = {&result.out, &result.err};
    const int outFd = outPipe[0];
    bool outOpen = true;
    for (int open = 2; spawned == 0 && open > 0;) {
        if (setup.probe) // a closed descriptor is left out of the poll, and so is output held back
            fds[0].fd = outOpen && setup.probe(pid) ? outFd : -1;
        if (poll(fds, 3, setup.probe ? 1 : -1) < 0)
            break;
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t put = write(fds[2].fd, setup.input->data() + fed, setup.input->size() - fed);
            if (put > 0)
                fed += static_cast<size_t>(put);
            if (put < 0 || fed == setup.input->size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                fds[i].fd = -1;
                outOpen = outOpen && i != 0;
                --open;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(got));
                if (i == 0)
                    onOutput(pid, result.out);
            }
        }
    }
    if (fds[2].fd >= 0)
        close(fds[2].fd);
    sigaction(SIGPIPE, &previous, nullptr);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    if (spawned == 0 && waitpid(pid, &status, 0) == pid) {
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return result;
}

inline ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessSetup& setup = {})
{
    return RunProcess(
        args, [](pid_t, const std::string&) {}, setup);
}

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// Runs a program with its standard output and error captured, and waits for
// it to end.

struct ProcessResult {
    int status = -1; // exit status, or 128 + signal as a shell tells it
    int signal = 0;  // the signal that ended the process, 0 when it exited
    std::string out;
    std::string err;
};

struct ProcessSetup {
    // The child's whole environment, plus the sanitizer settings the test was
    // started with; unset, the child inherits the test's environment.
    std::optional<std::map<std::string, std::string>> environment = std::nullopt;
    // Where the child starts; empty, where the test runs.
    std::filesystem::path workingDirectory = {};
    // Permission checks only mean something for a user the kernel holds to
    // them: under root, the child runs as nobody (uid and gid 65534, no
    // supplementary groups). Ignored for any other user.
    bool asUnprivilegedUser = false;
    // Fed to standard input through a pipe, which is then closed; unset,
    // standard input is /dev/null.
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
    // Runs whileHeld once, with the child stopped right after its first
    // successful open of this path (as passed to the system), to change the
    // file system between two steps of the program. The child's output is not
    // read before that, so it must not fill the pipe first.
    std::string holdAfterOpening = {};
    std::function<void()> whileHeld = nullptr;
    // RLIMIT_FSIZE in bytes for the child, which starts with SIGXFSZ at its
    // default action.
    std::optional<std::uint64_t> fileSizeLimit = std::nullopt;
};

// Sees standard output each time it has grown, and may act on the running process.
using OutputWatcher = std::function<void(pid_t, const std::string& out)>;

// args[0] is the program's path. A child that cannot be started exits 127; a
// failure of the test's own side (pipes, fork, tracing) throws std::system_error.
ProcessResult RunProcess(const std::vector<std::string>& args, const OutputWatcher& onOutput,
                         const ProcessSetup& setup = {});
ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessSetup& setup = {});

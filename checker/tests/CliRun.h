#pragma once

// Running the built vellark-cli from a test: a fixture with a folder of its own,
// and what the tests ask of its output and of the process while it runs.

#include "fixtures/FlacFixtures.h"
#include "testsupport/ProcessRun.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

inline const std::string kCli = VELLARK_CLI;

// The lines of a text, each without its line end; a last line without one is not a line.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The objects of --format=jsonl output, a line each.
inline std::vector<nlohmann::json> JsonLines(const std::string& out)
{
    std::vector<nlohmann::json> objects;
    for (const std::string& line : Lines(out))
        objects.push_back(nlohmann::json::parse(line));
    return objects;
}

// True while the process's main thread sleeps in the system call `number`
// with its arguments unchanged between two looks: a call that merely passes
// by, as the loader's do at start, is not taken for one that waits.
inline bool BlockedIn(pid_t pid, long number)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    auto call = [&] {
        std::string line;
        std::getline(std::ifstream(proc + "/syscall"), line);
        return line;
    };
    const std::string before = call();
    std::string stat;
    std::getline(std::ifstream(proc + "/stat"), stat);
    const size_t name = stat.rfind(')'); // the state follows the command name
    long seen = -1;
    std::istringstream(before) >> seen;
    return seen == number && name != std::string::npos && stat.compare(name, 3, ") S") == 0 && call() == before;
}

// True while the main thread waits for room in a full standard output: in the
// poll() that lets a stop end that wait, or in write() itself.
inline bool WaitingToWrite(pid_t pid)
{
#ifdef SYS_poll
    if (BlockedIn(pid, SYS_poll))
        return true;
#endif
    return BlockedIn(pid, SYS_ppoll) || BlockedIn(pid, SYS_write);
}

// True while the main thread sleeps in a poll() that only its stream can end:
// one descriptor, without the stop's beside it, and no timeout. A stop cannot
// end such a wait, whatever the reader does; a wait that either the stop's
// descriptor or its timeout ends is not one.
inline bool WaitingForeverToWrite(pid_t pid)
{
    if (!WaitingToWrite(pid))
        return false;
    std::string line;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/syscall"), line);
    std::istringstream call(line);
    long number = -1;
    unsigned long long fds = 0, count = 0, timeout = 0;
    call >> number >> std::hex >> fds >> count >> timeout;
    if (!call || count >= 2)
        return false;
#ifdef SYS_poll
    if (number == SYS_poll)
        return static_cast<int>(timeout & 0xffffffffu) < 0; // an int argument in a full register
#endif
    return number == SYS_ppoll && timeout == 0; // no timespec: no timeout
}

// True once the process has exited and waits to be reaped.
inline bool Exited(pid_t pid)
{
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const size_t name = stat.rfind(')');
    return name == std::string::npos || stat.compare(name, 3, ") Z") == 0;
}

// Kills a program still running long after the test expected it to end, so
// that a fault shows as a failed test rather than a hung one. A guard against
// hangs only: no test's verdict rests on how long a program took.
class HangGuard {
public:
    explicit HangGuard(std::chrono::seconds limit = std::chrono::seconds(60))
        : m_limit(limit)
    {
    }
    // From a probe: starts the clock at its first look.
    void Watch(pid_t pid)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!m_started)
            m_started = now;
        if (!m_fired && now - *m_started > m_limit)
            m_fired = kill(pid, SIGKILL) == 0;
    }
    bool Fired() const { return m_fired; }

private:
    std::chrono::seconds m_limit;
    std::optional<std::chrono::steady_clock::time_point> m_started;
    bool m_fired = false;
};

class CliFixture : public testing::Test {
protected:
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = m_dir / name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        fixtures::WriteFile(path, bytes);
        return path;
    }

    ProcessResult Cli(std::vector<std::string> args, const ProcessSetup& setup = {})
    {
        args.insert(args.begin(), kCli);
        return RunProcess(args, setup);
    }

    // Sends the signal once the first line is out, while the run goes on.
    ProcessResult CliSignalledAtFirstLine(std::vector<std::string> args, int signal)
    {
        args.insert(args.begin(), kCli);
        bool sent = false;
        return RunProcess(args, [&](pid_t pid, const std::string& out) {
            if (!sent && out.find('\n') != std::string::npos) {
                kill(pid, signal);
                sent = true;
            }
        });
    }

    TempDir m_dir;
};

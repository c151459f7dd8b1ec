#pragma once

// Running the built vellark-cli from a test: a fixture with a folder of its own,
// and what the tests ask of its output and of the process while it runs.

#include "fixtures/FlacFixtures.h"
#include "testsupport/ProcessRun.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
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

#pragma once

#include "SystemCodePages.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quarnel {

inline void PrintTo(const CodePagePair& pages, std::ostream* os)
{
    *os << pages.ansi << "/" << pages.oem;
}

} // namespace quarnel

namespace quarnel::test {

using Environment = std::map<std::string, std::string>;

struct RunResult {
    int exitStatus = -1; // -1: did not exit normally
    int signal = 0;      // the signal that ended it, if one did
    std::string out;
    std::string err;
};

struct RunOptions {
    Environment environment; // the child's whole environment
    std::filesystem::path workingDirectory;
    bool asUnprivilegedUser = false;                 // see UnprivilegedRunAvailable
    std::optional<std::string> input = std::nullopt; // standard input through a pipe; /dev/null when not set
    // Runs whileHeld once, with quarnel stopped right after its first successful open of this path
    // (as passed to the system), to change the file system between two steps of the program.
    std::string holdAfterOpening = {};
    std::function<void()> whileHeld = {};
    // RLIMIT_FSIZE in bytes for quarnel, which starts with SIGXFSZ at its default action.
    std::optional<std::uint64_t> fileSizeLimit = std::nullopt;
};

// Runs the quarnel binary under test with exactly the given environment (plus sanitizer settings
// the test itself was started with).
RunResult RunQuarnel(const std::vector<std::string>& args, const RunOptions& options = {});

// Permission checks only mean something for a user the kernel holds to them. Under root the child
// is started as nobody; returns false when that cannot be done here.
bool UnprivilegedRunAvailable();

// A fresh folder under the system temp folder that any user may enter and write; removed with
// everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// The folder with ansi/, oem/ and locales.tsv, if this machine has it.
std::optional<std::filesystem::path> CodePageDataDir();

} // namespace quarnel::test

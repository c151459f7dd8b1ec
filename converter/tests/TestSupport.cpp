/*
 * Helpers for the converter's tests. RunQuarnel starts the built binary through RunProcess with an
 * empty environment unless one is given. Under root, when asked, it runs the binary as nobody from
 * a copy kept in a temporary folder. UnprivilegedRunAvailable probes that setup once and caches
 * the answer. The other helpers read and write whole files and locate the code page data.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace quarnel::test {

namespace {

    namespace fs = std::filesystem;

    // nobody cannot reach into a build folder under a private home, so it runs a copy kept here.
    const fs::path& UnprivilegedBinary()
    {
        // Both statics are made on first use and last until the program ends, when the TempDir
        // removes the copy.
        static const TempDir dir;
        static const fs::path copy = [] {
            const fs::path target = dir / "quarnel";
            fs::copy_file(QUARNEL_BINARY, target);
            // The mode is 0755, so that nobody can read and execute the copy.
            fs::permissions(target,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                | fs::perms::others_read | fs::perms::others_exec);
            return target;
        }();
        return copy;
    }

} // namespace

ProcessResult RunQuarnel(const std::vector<std::string>& args, ProcessSetup setup)
{
    // The copy is used only when running as root and asked to drop privileges; otherwise the build
    // path runs directly.
    std::vector<std::string> argv
        = {setup.asUnprivilegedUser && geteuid() == 0 ? UnprivilegedBinary().string() : QUARNEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!setup.environment) {
        // An empty map rather than none, so the test's own LANG or LC_* values never reach the
        // binary.
        setup.environment.emplace();
    }
    return RunProcess(argv, setup);
}

bool UnprivilegedRunAvailable()
{
    if (geteuid() != 0) {
        return true;
    }
    static const bool available = [] {
        const ProcessResult probe = RunQuarnel({}, {.asUnprivilegedUser = true});
        // With no arguments, the binary must exit 0 and print usage as nobody; anything else means
        // the drop or the copy failed.
        return probe.status == 0 && probe.out.starts_with("Usage:");
    }();
    return available;
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also shows up here, since writes to an unopened stream leave it failed.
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
    // The error_code turns an unreadable path into nullopt instead of an exception; only
    // locales.tsv and ansi/ are checked.
    if (fs::is_regular_file(dir / "locales.tsv", ec) && fs::is_directory(dir / "ansi", ec)) {
        return dir;
    }
    return std::nullopt;
}

} // namespace quarnel::test

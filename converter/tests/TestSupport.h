#pragma once

#include "SystemCodePages.h"
#include "testsupport/ProcessRun.h"
#include "testsupport/TempDir.h"

#include <filesystem>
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
using ::ProcessResult;
using ::ProcessSetup;
using ::TempDir;

// Runs the quarnel binary under test. An environment left unset is an empty one here (plus the
// sanitizer settings the test itself was started with), so that only what a test names steers it.
ProcessResult RunQuarnel(const std::vector<std::string>& args, ProcessSetup setup = {});

// Permission checks only mean something for a user the kernel holds to them. Under root the child
// is started as nobody (ProcessSetup::asUnprivilegedUser); returns false when that cannot be done here.
bool UnprivilegedRunAvailable();

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);

// The folder with ansi/, oem/ and locales.tsv, if this machine has it.
std::optional<std::filesystem::path> CodePageDataDir();

} // namespace quarnel::test

#pragma once

#include <optional>
#include <string>
#include <vector>

// The program's own arguments, sorted out before the application object is
// built: Qt takes its options (-style, -platform, ...) out of what it is
// given, and --help must work without a display.
struct CommandLine {
    // What to print and exit with instead of opening the window: the usage
    // for --help/-h, the version for --version.
    std::optional<std::string> info;
    // The arguments Qt may look at: the program's name and what comes
    // before "--".
    std::vector<std::string> forQt;
    // Paths after "--", which neither Qt nor we take as options.
    std::vector<std::string> paths;
};

// `version` is the program's version.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& version);

/*
 * Sorts the program's arguments, in order, into the ones Qt may parse, the paths after "--", and a
 * text to print instead of opening the window. The first argument always goes to Qt, and --help,
 * -h or --version ends the parse at once.
 */
#include "CommandLine.h"

CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& version)
{
    CommandLine line;
    bool options = true;
    // For example, vellark -style x -- --help gives forQt {vellark, -style, x}, paths {--help} and
    // no info.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i == 0) {
            line.forQt.push_back(arg);
            continue;
        }
        if (!options) {
            line.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options = false;
        } else if (arg == "--help" || arg == "-h") {
            line.info = "Usage: vellark [QT-OPTION...] [--] [PATH...]\n"
                        "Checks FLAC files for damage in a window: each folder PATH is scanned for\n"
                        ".flac and .fla files, each such file is queued, and the run starts.\n"
                        "\n"
                        "  -h, --help     print this help and exit\n"
                        "      --version  print the version and exit\n"
                        "  --             end of options: what follows is a path, even --help\n"
                        "\n"
                        "Before --, Qt takes its standard options, such as -platform NAME,\n"
                        "-style NAME, -display DISPLAY or -reverse. See vellark(1).\n"
                        "The console checker is vellark-cli(1).\n";
            return line;
        } else if (arg == "--version") {
            line.info = "vellark " + version + "\n";
            return line;
        } else {
            // Before "--", even a plain path is left to Qt rather than taken as a path.
            line.forQt.push_back(arg);
        }
    }
    return line;
}

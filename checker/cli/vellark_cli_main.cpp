// vellark-cli: checks FLAC files in a terminal with the same engine and the
// same log lines as the window.

#include "CliOptions.h"
#include "ConsoleListener.h"
#include "ConsoleOutput.h"
#include "ExitStatus.h"
#include "PathCollection.h"
#include "StandardDescriptors.h"
#include "StopSignals.h"
#include "run/OrderedRun.h"
#include "run/RunControl.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Collects the files, checks them and reports; the exit status.
int CheckFiles(CliOptions& options, Output& output, const ClosedAtStart& closed)
{
    // The handlers come before the lists and the scan, so a stop there too
    // ends the program with its summary: a list may wait for its writer, and
    // a scan of a large tree take minutes.
    RunControl control;
    control.Start();
    InstallStopHandlers();

    std::vector<std::string> paths = std::move(options.paths);
    if (!ReadLists(options.lists, options.listSeparator, !closed.input, paths))
        return kExitUsage;
    const size_t unreadableFolders = QueueNamedPaths(control.Queue(), paths);
    paths = {};

    // No more workers than files: the queue is complete before the run. A
    // stop that came before the run starts no file.
    RunSettings settings;
    settings.workers = static_cast<unsigned>(std::clamp<size_t>(control.Queue().Count(), 1, options.jobs));
    settings.jobs = options.jobs; // a job not given a file of its own hashes a file's audio beside its decoder
    settings.strict = options.strict;
    PassOnStop(control);
    OrderedRun run(control, settings);
    Console console(run, control, output, options, isatty(STDERR_FILENO) == 1);
    const size_t started = run.Run(console);
    console.ClearStatus();

    const int signal = StopSignal();
    const bool failed = !run.Failed().empty() || unreadableFolders != 0;
    const int status = signal != 0 ? kExitSignalBase + signal : failed ? kExitFailed : kExitPassed;
    console.WriteSummary(started, unreadableFolders, status != kExitPassed);
    output.Close();
    if (output.Error() != 0)
        return output.Report();
    return status;
}

// --help and --version: the text on standard output, then the exit status.
int Answer(Output& output, const char* text)
{
    output.Write(text);
    output.Close();
    return output.Error() != 0 ? output.Report() : kExitPassed;
}

} // namespace

int main(int argc, char** argv)
{
    Output output;
    const ClosedAtStart closed = GuardStandardDescriptors();
    if (closed.output)
        output.Lost(EBADF);

    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    CommandLine line = ParseCommandLine(argc, argv, processors > 0 ? static_cast<unsigned>(processors) : 1);
    switch (line.action) {
    case CommandLine::BadUsage:
        return Usage(line.problem);
    case CommandLine::Help:
        return Answer(output, kUsage);
    case CommandLine::Version:
        return Answer(output, "vellark-cli " VELLARK_VERSION "\n");
    case CommandLine::Run:
        break;
    }
    if (output.Error() != 0)
        return output.Report(); // nothing could be told of the files checked
    return CheckFiles(line.options, output, closed);
}

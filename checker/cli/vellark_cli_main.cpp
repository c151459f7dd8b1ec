// vellark-cli: checks FLAC files in a terminal with the same engine and the
// same log lines as the window.

#include "CliOptions.h"
#include "Console.h"
#include "ConsoleOutput.h"
#include "ExitStatus.h"
#include "FailedList.h"
#include "FixityRun.h"
#include "LetGoCommand.h"
#include "ManifestCommand.h"
#include "MetricsFile.h"
#include "PathCollection.h"
#include "RecordOpening.h"
#include "ReportCommand.h"
#include "RestoreCommand.h"
#include "RunsCommand.h"
#include "StandardDescriptors.h"
#include "StopSignals.h"
#include "Version.h"
#include "run/OrderedRun.h"
#include "run/RunControl.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace {

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    }
    return "a signal";
}

// A stopped run's summary cannot say what was never checked: standard error
// does, with -q too. `before` is where the stop came when no file had started.
void TellStop(int signal, const char* before, size_t started, size_t queued)
{
    std::string text = std::string("vellark-cli: stopped by ") + SignalName(signal);
    if (started == 0 && before)
        text += std::string(" while ") + before;
    else
        text += " after " + std::to_string(started) + " of " + std::to_string(queued) + " files";
    Say(text + "\n");
}

double SecondsSinceEpoch(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The record's oldest proof for --metrics; none when the record cannot say.
std::optional<int64_t> OldestProof(const FixityRun& fixity)
{
    try {
        if (!fixity.Failed())
            if (const auto oldest = fixity.OldestProof())
                return oldest->first;
    } catch (const FixityStoreError&) {
        // A stop, or a record that failed now: the figure is left out, and
        // the run's own handling of its record tells the rest.
    }
    return std::nullopt;
}

// Collects the files, checks them and reports, raising `status`.
void CheckFiles(CliOptions& options, Output& output, const ClosedAtStart& closed, ExitStatus& status)
{
    // The handlers come before the lists and the scan, so a stop there too
    // ends the program with its summary: a list may wait for its writer, and
    // a scan of a large tree take minutes.
    RunControl control;
    control.Start();
    const auto clockStart = std::chrono::steady_clock::now();
    RunFigures figures; // for --metrics
    figures.startedAt = SecondsSinceEpoch(std::chrono::system_clock::now());
    figures.machine = options.machine ? options.machine : HostName();
    for (const std::string& path : options.paths) {
        if (!figures.root.empty())
            figures.root += ' ';
        figures.root += path;
    }
    // --for counts from the start: the scan and the record's look-ups take
    // their share of a night's window too.
    std::optional<std::chrono::steady_clock::time_point> startBy;
    if (options.forDuration)
        startBy = std::chrono::steady_clock::now() + *options.forDuration;
    InstallStopHandlers();

    // The record is opened first: a database in use or not ours ends the
    // program before a list is read or a folder scanned.
    std::unique_ptr<FixityRun> fixity;
    const char* stoppedBefore = nullptr;
    if (const char* const db = options.Db()) {
        try {
            RunOrigin origin;
            origin.options = options.given;
            origin.roots.assign(options.roots.begin(), options.roots.end());
            origin.machine = options.machine ? options.machine : "";
            if (options.share)
                origin.share = std::to_string(options.share->index) + "/" + std::to_string(options.share->count);
            origin.takeOver = options.takeOver;
            FixityChoices choices;
            choices.strict = options.strict;
            choices.onlyNew = options.onlyNew;
            choices.decodeAll = options.decodeAll;
            choices.dueDays = options.dueDays;
            fixity = std::make_unique<FixityRun>(db, choices, origin, [] { return Stopping(); });
        } catch (const FixityStoreError& error) {
            if (error.kind() != FixityStoreError::Kind::Stopped) {
                ComplainOfRecord(db, error.what());
                status.Trouble();
                return;
            }
            stoppedBefore = "opening the database";
        }
    }

    std::vector<std::string> paths = std::move(options.paths);
    // A folder named that is gone is no file to open: its recorded files are missing.
    if (fixity && !stoppedBefore && !fixity->TakeVanishedRoots(paths, options.forgetMissing)) {
        status.Trouble();
        RunRecord::Outcome refused;
        refused.exitStatus = status.Code();
        fixity->Finish(refused);
        Say(fixity->TakeNotes());
        return;
    }
    if (!stoppedBefore && !ReadLists(options.lists, options.listSeparator, !closed.input, paths)) {
        status.Trouble();
        return;
    }
    if (!stoppedBefore && Stopping() && !options.lists.empty())
        stoppedBefore = "reading the list";
    const QueuedPaths queued = QueueNamedPaths(control.Queue(), paths);
    const size_t unreadableFolders = queued.unreadableFolders;
    paths = {};
    if (Stopping() && !stoppedBefore)
        stoppedBefore = "scanning";
    if (fixity && !Stopping())
        fixity->Prepare(control.Queue(), queued.named, options.share);
    else if (options.share && !Stopping())
        KeepShare(control.Queue(), *options.share);

    // No more workers than files: the queue is complete before the run. A
    // stop that came before the run starts no file.
    RunSettings settings;
    settings.workers = static_cast<unsigned>(std::clamp<size_t>(control.Queue().Count(), 1, options.jobs));
    settings.jobs = options.jobs; // a job not given a file of its own hashes a file's audio beside its decoder
    settings.strict = options.strict;
    settings.confirmFailures = !options.noConfirm;
    settings.hashFiles = fixity != nullptr;
    settings.unchanged = fixity.get();
    settings.startBy = startBy;
    PassOnStop(control);
    OrderedRun run(control, settings);
    Console console(run, control, output, options, isatty(STDERR_FILENO) == 1, fixity.get());
    const size_t started = run.Run(console);
    // The workers are joined: the run is over, as a window's run is once its
    // thread ends it, and the control no longer counts as busy.
    control.RunEnded();
    console.ClearStatus();
    figures.endedAt = SecondsSinceEpoch(std::chrono::system_clock::now());
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clockStart).count();

    const int signal = StopSignal();
    // The files --for left: a finished run all the same, which saw every file.
    const size_t left = control.Queue().Count() - std::min(started, control.Queue().Count());
    const bool ranOut = signal == 0 && startBy && left != 0 && output.Error() == 0;
    // Only a run that saw every file can say which are gone.
    if (fixity && signal == 0 && output.Error() == 0 && (started == control.Queue().Count() || ranOut))
        fixity->ReportMissing(options.forgetMissing);
    if (!run.Failed().empty() || unreadableFolders != 0 || (fixity && fixity->MissingFails()))
        status.Fail();
    if (fixity && (fixity->Failed() || fixity->ForgetRefused()))
        status.Trouble();
    if (signal != 0)
        status.Stop(signal);
    // With --due and --only-new the files not due stand after the due ones.
    const size_t due = fixity ? fixity->DueCount() : control.Queue().Count();
    figures.files = started;
    figures.failed = run.Failed().size();
    figures.due = due;
    figures.stopped = signal != 0;
    figures.cutShort = ranOut;
    if (fixity && options.metrics)
        figures.record = RunFigures::Record{fixity->changed, fixity->missing, fixity->newFiles, OldestProof(*fixity)};
    if (fixity) {
        // The files judged are kept after a stop too, and the run's row says
        // how it ended.
        RunRecord::Outcome outcome;
        outcome.files = started;
        outcome.failed = run.Failed().size();
        outcome.newFiles = fixity->newFiles;
        outcome.changed = fixity->changed;
        outcome.edited = fixity->edited;
        outcome.moved = fixity->moved;
        outcome.missing = fixity->missing;
        outcome.unchanged = fixity->unchanged;
        outcome.exitStatus = status.Code();
        outcome.stopped = signal != 0;
        outcome.cutShort = ranOut;
        fixity->Finish(outcome);
        Say(fixity->TakeNotes());
        // Finishing commits the last batch, which may fail too.
        if (fixity->Failed())
            status.Trouble();
    }
    console.WriteSummary(started, unreadableFolders, status.Code() != kExitPassed, ranOut);
    output.Close();
    // After a stop too: the failures found so far are worth checking again.
    if (options.failedList) {
        if (const int error = WriteFailedList(options.failedList, console.FailedPaths()); error != 0) {
            Complain("cannot write the failed list", options.failedList, error);
            status.Trouble();
        }
    }
    // The findings stand when the figures cannot be written: told, and exit 2.
    if (options.metrics) {
        if (const int error = WriteMetricsFile(options.metrics, figures); error != 0) {
            Complain("cannot write the metrics file", options.metrics, error);
            status.Trouble();
        }
    }
    if (signal != 0)
        TellStop(signal, stoppedBefore, started, control.Queue().Count());
    // A run that ended on time is no trouble: a quiet run says nothing of it.
    if (ranOut && !options.quiet) {
        const size_t dueLeft = due - std::min(due, started);
        Say("vellark-cli: --for " + std::string(options.forText) + " is over: " + std::to_string(dueLeft)
            + (dueLeft == 1 ? " file" : " files") + (fixity && options.dueDays ? " due" : "")
            + " left for the next run\n");
    }
    output.Account(status);
}

// --help and --version: the text on standard output.
void Answer(Output& output, const char* text, ExitStatus& status)
{
    output.Write(text);
    output.Close();
    output.Account(status);
}

void Run(CliOptions& options, Output& output, const ClosedAtStart& closed, ExitStatus& status)
{
    if (output.Error() != 0) {
        output.Account(status); // nothing could be told of the files checked
        return;
    }
    switch (options.command) {
    case Command::Check:
        CheckFiles(options, output, closed, status);
        break;
    case Command::Manifest:
        PrintManifest(options.Db(), options.paths, options.manifestRoot, options.machine ? options.machine : "", output,
                      status);
        break;
    case Command::Runs:
        if (options.events) {
            PrintEvents(options.Db(), options.machine ? options.machine : "", options.eventsOfRun, output, status);
            break;
        }
        PrintRuns(options.Db(), options.machine ? options.machine : "", options.format == Format::JsonLines, output,
                  status);
        break;
    case Command::Report:
        PrintReport(options, output, status);
        break;
    case Command::Restore:
        RestoreFiles(options, output, status);
        break;
    case Command::LetGo:
        LetRootGo(options.Db(), options.letGo, options.machine ? options.machine : "", options.given, status);
        output.Close();
        output.Account(status);
        break;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A file size limit fails the write that passes it, which is told and
    // sets the exit status, instead of killing the program with its record
    // or output half written.
    signal(SIGXFSZ, SIG_IGN);
    Output output;
    const ClosedAtStart closed = GuardStandardDescriptors();
    if (closed.output)
        output.Lost(EBADF);

    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    CommandLine line = ParseCommandLine(argc, argv, processors > 0 ? static_cast<unsigned>(processors) : 1);
    ExitStatus status;
    switch (line.action) {
    case CommandLine::BadUsage:
        Usage(line.problem);
        status.Trouble();
        break;
    case CommandLine::Help:
        Answer(output, kUsage, status);
        break;
    case CommandLine::Version:
        Answer(output, "vellark-cli " VELLARK_VERSION "\n", status);
        break;
    case CommandLine::Run:
        Run(line.options, output, closed, status);
        break;
    }
    return status.Code();
}

#pragma once

#include "fixity/FixityStore.h"
#include "run/ShareSplit.h"
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Format { Text, JsonLines, Csv };

// What a run does: check files, or print one of the record's reports and
// check nothing.
enum class Command {
    Check,    // the paths' files are checked
    Manifest, // --manifest
    Runs,     // --runs
    Report,   // --report
    Restore,  // --restore
    LetGo,    // --let-go DIR
};

// What the command line asks of a run.
struct CliOptions {
    Command command = Command::Check;
    unsigned jobs = 1;
    bool quiet = false;
    bool strict = false;
    bool noConfirm = false; // --no-confirm: a failed file is read once
    Format format = Format::Text;
    char listSeparator = '\n';
    std::vector<const char*> lists;                  // --files-from, in the order given
    std::vector<std::string> paths;                  // the PATH arguments
    const char* failedList = nullptr;                // --failed-list FILE
    std::vector<const char*> dbs;                    // every --db FILE: one record, or many for --report
    bool onlyNew = false;                            // --only-new
    bool forgetMissing = false;                      // --forget-missing: the files found missing are let go, not failed
    const char* manifestRoot = nullptr;              // --manifest-root DIR: the manifest's names relative to DIR
    std::vector<const char*> roots;                  // --root DIR: folders whose recorded files a run judges whole
    bool decodeAll = false;                          // --decode-all: no file passes on its bytes alone
    std::optional<int64_t> dueDays;                  // --due DAYS
    std::optional<std::chrono::seconds> forDuration; // --for DURATION: no file started after it
    const char* forText = nullptr;                   // --for as given
    std::optional<ShareChoice> share;                // --share K/N
    const char* shareText = nullptr;                 // --share as given
    const char* machine = nullptr;                   // --machine NAME: the run record's machine
    const char* letGo = nullptr;                     // --let-go DIR: its recorded files let go
    bool events = false;                             // --events: with --runs, the runs' file outcomes
    std::optional<int64_t> eventsOfRun;              // --events=RUN: one run's
    bool takeOver = false;            // --take-over: the machine's name is this host's now, whoever ran it last
    const char* metrics = nullptr;    // --metrics FILE: the run's figures for monitoring
    bool apply = false;               // --apply: --restore writes, rather than plans
    bool sameAudio = false;           // --same-audio: --restore takes a copy of the same audio
    bool discardDamaged = false;      // --discard-damaged: a restored file's damaged bytes are not kept
    const char* fetchCommand = "ssh"; // --fetch-command: reaches another machine's good copy
    std::string given;                // the options as given, passwords taken out, for the run record

    // The one record of a check, --manifest or --runs; none without --db.
    const char* Db() const { return dbs.empty() ? nullptr : dbs.front(); }
};

// Arguments joined by spaces, each quoted for a POSIX shell where it needs it,
// passwords taken out.
std::string CommandText(const std::vector<std::string_view>& arguments);

// The command line read: a run to do, or something to answer at once.
struct CommandLine {
    enum Action { Run, Help, Version, BadUsage } action = Run;
    CliOptions options;
    std::string problem; // for BadUsage: what was wrong
};

// Reads the options with getopt_long; `processors` is the default number of jobs.
CommandLine ParseCommandLine(int argc, char** argv, unsigned processors);

// The usage text, as --help prints it.
extern const char kUsage[];

// Tells the problem and the usage on standard error.
void Usage(const std::string& problem);

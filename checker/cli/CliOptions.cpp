/*
 * Turns the program's arguments into a CommandLine: getopt_long walks argv, each option fills a
 * field of CliOptions or raises a flag, and once all are read the flags pick one command (restore,
 * report, manifest, runs, let-go or a check) whose own rules refuse options that do not belong to
 * it. A refusal becomes a BadUsage line carrying the problem text, which Usage prints above the
 * usage text. CommandText renders the options as a shell-quoted line, each argument first passed
 * through WithoutPassword, for records to show. Help and version end parsing at once.
 */
#include "CliOptions.h"

#include "run/LogEscape.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// The whole usage text, written to standard error by Usage after any problem line; its option list
// and exit statuses describe what ParseCommandLine accepts.
const char kUsage[] = "Usage: vellark-cli [OPTIONS] PATH...\n"
                      "       vellark-cli [OPTIONS] --files-from FILE [PATH...]\n"
                      "       vellark-cli --db FILE --manifest [--manifest-root DIR] PATH...\n"
                      "       vellark-cli --db FILE [--machine NAME] --runs [--events[=RUN]]\n"
                      "       vellark-cli --db FILE [--machine NAME] --let-go DIR\n"
                      "       vellark-cli --report [--due DAYS] [--format FORMAT] --db FILE...\n"
                      "       vellark-cli --restore [--apply] [--machine NAME] --db FILE...\n"
                      "Checks FLAC files for damage: every .flac and .fla file below each folder,\n"
                      "and each other PATH as given.\n"
                      "\n"
                      "  -j, --jobs N           files checked at once (default: the number of processors)\n"
                      "  -q, --quiet            print only failed files, and the summary only when the\n"
                      "                         exit status is not 0; nothing when all is well\n"
                      "      --files-from FILE  check the paths listed in FILE too, one per line, after\n"
                      "                         the PATH arguments; folders in it are scanned; - reads\n"
                      "                         standard input; may be given more than once\n"
                      "  -0, --null             the list's paths each end with a NUL byte, not a line end\n"
                      "      --format FORMAT    text (default): a log line per file, then the summary;\n"
                      "                         jsonl: a JSON object per file, then a summary object;\n"
                      "                         csv: with --report only, a row per line of the report\n"
                      "      --strict           also check each file against the FLAC format (RFC 9639):\n"
                      "                         its metadata, STREAMINFO against the frames, the frames'\n"
                      "                         numbering and block sizes; a file fails with the first\n"
                      "                         rule it breaks, and a stream without an MD5 signature\n"
                      "                         passes as OK_UNVERIFIED\n"
                      "      --no-confirm       do not read a failed file a second time, past the page\n"
                      "                         cache, to tell damage from a read that was not steady\n"
                      "      --failed-list FILE write the failed files' paths to FILE, each ended by a\n"
                      "                         NUL byte, for --files-from FILE -0; replaced at the end,\n"
                      "                         after a stop too, so FILE may be this run's list\n"
                      "      --db FILE          keep a record of every check in the SQLite database FILE\n"
                      "                         (made on first use): each file's SHA-256, size and\n"
                      "                         times, compared with its last check; files gone from a\n"
                      "                         folder are named and fail the run; a postgresql:// or\n"
                      "                         postgres:// URI keeps it on a PostgreSQL server\n"
                      "      --only-new         with --db: pass a file undecoded when it passed before and\n"
                      "                         its size, time, device and inode are unchanged\n"
                      "      --forget-missing   with --db: name the files gone since the last check and\n"
                      "                         forget them, without failing the run: after a deletion\n"
                      "      --let-go DIR       with --db: let every recorded file below DIR go, as\n"
                      "                         --forget-missing does, and check nothing: for a disk\n"
                      "                         or folder given up for good; refused while any file\n"
                      "                         lies below DIR\n"
                      "      --root DIR         with --db: judge DIR whole, as a named folder is: its\n"
                      "                         recorded files that the run does not check are missing\n"
                      "                         (or moved); for --files-from lists; may be repeated\n"
                      "      --manifest         with --db: print the SHA-256 of the bytes each file under\n"
                      "                         each PATH last passed with, for sha256sum -c, and check\n"
                      "                         nothing; files that never passed are named on standard\n"
                      "                         error and left out\n"
                      "      --manifest-root DIR  with --manifest: names relative to DIR, to check a copy\n"
                      "                         from its top: cd COPY && sha256sum -c\n"
                      "      --runs             with --db: print the record's runs as a table and the\n"
                      "                         oldest proof, and check nothing; of a shared record,\n"
                      "                         one machine's (--machine, or this host's)\n"
                      "      --events[=RUN]     with --runs: instead, a JSON object per file outcome of\n"
                      "                         every run, or of run RUN: each check, proof by bytes and\n"
                      "                         missing file, as a fixity check event\n"
                      "      --decode-all       with --db: decode every file; by default a file whose\n"
                      "                         size and time are those of its last passing check, and\n"
                      "                         whose bytes hash to that check's SHA-256, passes as\n"
                      "                         OK (bytes unchanged since ...) without decoding\n"
                      "      --due DAYS         with --db: check only the files not proven within DAYS\n"
                      "                         days, and every new or edited file, the longest\n"
                      "                         unproven first; with --only-new the others pass unread\n"
                      "      --for DURATION     start no file after DURATION (90s, 45m, 6h); the run\n"
                      "                         ends as a finished run, and says how many are left\n"
                      "      --share K/N        check only the K-th of N shares of the files named,\n"
                      "                         scanned or listed: the shares balance by bytes, and\n"
                      "                         every machine that names the same tree computes the\n"
                      "                         same split; missing files are still judged whole\n"
                      "      --machine NAME     with --db: the machine the run record names (default:\n"
                      "                         the host name)\n"
                      "      --take-over        with --db on a server: run as a machine whose last run\n"
                      "                         came from another host (a host replaced), and record it\n"
                      "      --metrics FILE     at the end, also after a stop, write the run's figures to\n"
                      "                         FILE in the Prometheus text format, replacing it whole\n"
                      "      --report           with one or more --db: print each machine's last run and\n"
                      "                         counts, each content's copies and their states, a good\n"
                      "                         copy for each damaged or missing one, and the shares of\n"
                      "                         a round that did not finish; check nothing\n"
                      "      --restore          with one or more --db, as for --report: print the plan to\n"
                      "                         restore this machine's damaged, changed or missing files\n"
                      "                         from their good copies, and the files it cannot restore;\n"
                      "                         writes nothing without --apply\n"
                      "      --apply            with --restore: restore the files, each from bytes whose\n"
                      "                         SHA-256 is the accepted one, flushed, then renamed over\n"
                      "                         the damaged file, which is kept beside as NAME.damaged\n"
                      "      --discard-damaged  with --restore --apply: keep no damaged file beside\n"
                      "      --same-audio       with --restore: restore a file that never passed from a\n"
                      "                         good copy whose decoded audio matches the MD5 its stream\n"
                      "                         states, when no good copy of its bytes is known\n"
                      "      --fetch-command CMD  with --restore: how a good copy on another machine is\n"
                      "                         read (default: ssh), run as CMD -- MACHINE COMMAND\n"
                      "  -h, --help             show this text\n"
                      "  -V, --version          show the version\n"
                      "\n"
                      "Exit status: 0 all files passed; 1 a file failed, a folder could not be read, or\n"
                      "a recorded file is missing; 2 bad usage, a list or database that cannot be used,\n"
                      "or output that could not be written;\n"
                      "with --report: 0 every copy is good; 1 a copy is damaged or missing but a good\n"
                      "copy exists, or a share of the round did not finish; 3 some content has no good\n"
                      "copy left; 2 a record that cannot be read, or bad usage;\n"
                      "with --restore: 0 every damaged or missing file of this machine was restored (or,\n"
                      "without --apply, can be); 1 some cannot be; 3 some content has no good copy;\n"
                      "2 a record or a file that cannot be read or written, or bad usage;\n"
                      "128+N stopped by signal N: 130 Ctrl-C (SIGINT), 143 SIGTERM, 129 SIGHUP.\n";

namespace {

// Accepts 1 to 4096 jobs: "8" sets 8, while "0", "", "12x" and "5000" are refused and leave `jobs`
// as it was.
bool ParseJobs(const char* text, unsigned& jobs)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // strtoul takes a leading minus and wraps it to a huge value, so "-1" is refused by the
    // text[0] check. " -1", whose first character is a space, wraps to ULONG_MAX and is refused by
    // the 4096 cap instead.
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 4096 || text[0] == '-')
        return false;
    jobs = static_cast<unsigned>(value);
    return true;
}

// A whole number of days, 0 or more.
std::optional<int64_t> ParseDays(const char* text)
{
    // The digit test refuses the leading space, plus or minus sign that strtoll would otherwise
    // take, so "-3" and "+3" fail here.
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // Refuses trailing text, overflow (ERANGE) and anything above a million; 0 is allowed here,
    // and the --events caller refuses it there.
    if (errno != 0 || *end != '\0' || value > 1'000'000)
        return std::nullopt;
    return value;
}

// "90s", "45m", "6h": a whole number, more than 0, and its unit.
std::optional<std::chrono::seconds> ParseDuration(const char* text)
{
    // Same first-digit rule as ParseDays, so a sign or space is refused before strtoll.
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // Exactly one character must follow the number: "90" fails on end[0], "90sx" fails on end[1],
    // and 0 or a negative count is refused. The million cap keeps "1000000h" at 3.6e9 seconds.
    if (errno != 0 || value <= 0 || value > 1'000'000 || end[0] == '\0' || end[1] != '\0')
        return std::nullopt;
    // The unit scales into seconds: "45m" gives 2700 s and "6h" gives 21600 s; any other letter,
    // such as "90d", falls through to nullopt.
    switch (end[0]) {
    case 's':
        return std::chrono::seconds(value);
    case 'm':
        return std::chrono::minutes(value);
    case 'h':
        return std::chrono::hours(value);
    }
    return std::nullopt;
}

// A refused command line: the action is BadUsage, the text is what the user is told, and every
// option is left at its default.
CommandLine Bad(std::string problem)
{
    CommandLine line;
    line.action = CommandLine::BadUsage;
    line.problem = std::move(problem);
    return line;
}

// What getopt_long refused, by name, so that a user sees which of the options
// is wrong. `given` is the argument getopt_long last stepped over; it only
// holds the refused option when that was a long one: a short option may sit
// inside an argument getopt_long has not left yet.
std::string RefusedOption(const char* given, int code, const char* shortOptions, const option* longOptions)
{
    // getopt_long gives a long option's own code for one that was given a value it
    // does not take; for an unknown short option, its letter (":" is no option).
    const bool isShortCode = code > 0 && code < 256 && code != ':' && std::strchr(shortOptions, code) != nullptr;
    // An unknown short option arrives as its own letter, e.g. "-x" gives 'x', which is not in
    // ":j:q0hV", so it is named as '-x'. A letter that is a known short code, such as 'q' from
    // "--quiet=1", goes on to the long-option wording; so do codes of 256 and above.
    if (code != 0 && code < 256 && !isShortCode) {
        const char letter = static_cast<char>(code);
        std::string text = "unknown option '-";
        AppendShownPath(text, std::string_view(&letter, 1));
        return text + "'";
    }
    // A long option: unknown, an abbreviation of more than one, or one that
    // takes no value given one (`code` is then its own).
    std::string_view name = given;
    // Drops "=value" so the message names only the option as typed, e.g. "--strict=yes" is named
    // '--strict'.
    name = name.substr(0, name.find('='));
    std::string quoted = "'";
    AppendShownPath(quoted, name);
    quoted += "'";
    // A non-zero code here is a known option given a value, so the message is about the value
    // rather than the name.
    if (code != 0)
        return "option " + quoted + " takes no value";
    // Skips the two leading dashes; min keeps a name shorter than two characters from going out of
    // range.
    const std::string_view typed = name.substr(std::min<size_t>(2, name.size()));
    int matches = 0;
    // Counts the table's long names that begin with what was typed: "--f" matches files-from,
    // format, for and fetch-command, so it is called ambiguous, while "--x" matches none and is
    // called unknown.
    for (const option* known = longOptions; known->name; ++known)
        matches += std::string_view(known->name).starts_with(typed);
    return (matches > 1 ? "ambiguous option " : "unknown option ") + quoted;
}

// A name as host names go, which every report shows as it stands.
bool ValidMachine(std::string_view name)
{
    // 1 to 64 characters, each a letter, digit, dot, dash or underscore; anything else, such as a
    // space or slash, is refused.
    if (name.empty() || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

// --report checks nothing: it takes only its records, --due and --format.
// `otherReport`: --manifest or --runs was asked for too.
CommandLine CheckReport(CommandLine& line, int argc, bool otherReport)
{
    // The line is taken by reference and moved out on success, so the caller's copy is not used
    // afterward.
    const CliOptions& options = line.options;
    if (options.dbs.empty())
        return Bad("--report needs --db FILE");
    if (otherReport)
        return Bad("--report is a report of its own: ask for one");
    // Unlike --restore, --report accepts --due but refuses --machine, since it reports on every
    // machine.
    if (options.onlyNew || options.forgetMissing || !options.roots.empty() || options.decodeAll || options.forDuration
        || options.share || options.machine || options.takeOver || options.strict || !options.lists.empty()
        || options.failedList || options.metrics)
        return Bad("--report checks nothing, and takes no option of a check");
    // After getopt_long has finished, optind is the first argument that is not an option, so any
    // index below argc is a path.
    if (optind < argc)
        return Bad("--report takes no path");
    return std::move(line);
}

// --restore takes its records, --machine, --format and its own options.
CommandLine CheckRestore(CommandLine& line, int argc, char** argv, bool otherReport)
{
    // Not const, unlike the report case, because the command text is stored in it below.
    CliOptions& options = line.options;
    if (options.dbs.empty())
        return Bad("--restore needs --db FILE");
    if (otherReport)
        return Bad("--restore is a command of its own: ask for one");
    // --machine is not listed here: a restore acts for one machine, which may be named.
    if (options.onlyNew || options.forgetMissing || !options.roots.empty() || options.decodeAll || options.forDuration
        || options.share || options.strict || !options.lists.empty() || options.failedList || options.metrics
        || options.dueDays || options.takeOver)
        return Bad("--restore checks nothing, and takes no option of a check");
    if (options.format == Format::Csv)
        return Bad("--format csv is for --report");
    if (optind < argc)
        return Bad("--restore takes no path");
    // Only the options are recorded; a restore has already been refused any path.
    options.given = CommandText(std::vector<std::string_view>(argv + 1, argv + optind));
    return std::move(line);
}

} // namespace

// Joins the arguments with single spaces, quoting each as a POSIX shell would need: an argument
// made only of letters, digits and _@%+=:,./- stands bare, and any other is put in single quotes.
std::string CommandText(const std::vector<std::string_view>& arguments)
{
    std::string text;
    for (const std::string_view argument : arguments) {
        const std::string kept = WithoutPassword(argument);
        if (!text.empty())
            text += ' ';
        // An empty argument is never plain, so it shows as '' and keeps its place in the line.
        const bool plain = !kept.empty()
            && kept.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789_@%+=:,./-")
                == std::string::npos;
        if (plain) {
            text += kept;
            continue;
        }
        text += '\'';
        // Each single quote becomes '\'' (close the quote, an escaped quote, reopen): it's becomes
        // 'it'\''s', and "my file.flac" becomes 'my file.flac'.
        for (const char c : kept) {
            if (c == '\'')
                text += "'\\''";
            else
                text += c;
        }
        text += '\'';
    }
    return text;
}

// An empty problem prints the usage text alone.
void Usage(const std::string& problem)
{
    if (!problem.empty())
        std::fprintf(stderr, "vellark-cli: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
}

// `processors` is the default job count, replaced by a valid -j. The first refusal returns at
// once, so only one problem is reported per run.
CommandLine ParseCommandLine(int argc, char** argv, unsigned processors)
{
    CommandLine line;
    CliOptions& options = line.options;
    options.jobs = processors;
    // Which reports were asked for: two of them are refused once all is read.
    bool manifest = false, runs = false, report = false, restore = false, fetchCommandGiven = false;
    // Long-only codes start at 256 so they can never equal a short option's character code, which
    // the switch and RefusedOption both rely on.
    enum {
        kFilesFrom = 256,
        kFormat,
        kStrict,
        kFailedList,
        kDb,
        kOnlyNew,
        kForgetMissing,
        kManifest,
        kManifestRoot,
        kRoot,
        kRuns,
        kDecodeAll,
        kDue,
        kFor,
        kShare,
        kMachine,
        kTakeOver,
        kReport,
        kMetrics,
        kNoConfirm,
        kRestore,
        kApply,
        kDiscardDamaged,
        kFetchCommand,
        kSameAudio,
        kEvents,
        kLetGo
    };
    static const option kOptions[] = {
        {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, 'q'},
        {"files-from", required_argument, nullptr, kFilesFrom},
        {"null", no_argument, nullptr, '0'},
        {"format", required_argument, nullptr, kFormat},
        {"strict", no_argument, nullptr, kStrict},
        {"no-confirm", no_argument, nullptr, kNoConfirm},
        {"failed-list", required_argument, nullptr, kFailedList},
        {"db", required_argument, nullptr, kDb},
        {"only-new", no_argument, nullptr, kOnlyNew},
        {"forget-missing", no_argument, nullptr, kForgetMissing},
        {"manifest", no_argument, nullptr, kManifest},
        {"manifest-root", required_argument, nullptr, kManifestRoot},
        {"root", required_argument, nullptr, kRoot},
        {"runs", no_argument, nullptr, kRuns},
        {"events", optional_argument, nullptr, kEvents},
        {"let-go", required_argument, nullptr, kLetGo},
        {"decode-all", no_argument, nullptr, kDecodeAll},
        {"due", required_argument, nullptr, kDue},
        {"for", required_argument, nullptr, kFor},
        {"share", required_argument, nullptr, kShare},
        {"machine", required_argument, nullptr, kMachine},
        {"take-over", no_argument, nullptr, kTakeOver},
        {"report", no_argument, nullptr, kReport},
        {"metrics", required_argument, nullptr, kMetrics},
        {"restore", no_argument, nullptr, kRestore},
        {"apply", no_argument, nullptr, kApply},
        {"discard-damaged", no_argument, nullptr, kDiscardDamaged},
        {"fetch-command", required_argument, nullptr, kFetchCommand},
        {"same-audio", no_argument, nullptr, kSameAudio},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // The leading ':' makes getopt_long return ':' for a missing value instead of '?', so the two
    // cases get different messages; opterr = 0 stops getopt_long from printing its own.
    static const char kShortOptions[] = ":j:q0hV";
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, kShortOptions, kOptions, nullptr)) != -1;) {
        switch (option) {
        case 'j':
            // A refused -j leaves the processor count in place, but the line is returned as bad
            // anyway.
            if (!ParseJobs(optarg, options.jobs))
                return Bad(std::string("not a number of jobs: ") + optarg);
            break;
        case 'q':
            options.quiet = true;
            break;
        case kFilesFrom:
            options.lists.push_back(optarg);
            break;
        case '0':
            // Only the separator changes here; the lists themselves are read elsewhere with it.
            options.listSeparator = '\0';
            break;
        case kFormat:
            if (std::strcmp(optarg, "text") == 0)
                options.format = Format::Text;
            else if (std::strcmp(optarg, "jsonl") == 0)
                options.format = Format::JsonLines;
            else if (std::strcmp(optarg, "csv") == 0)
                options.format = Format::Csv;
            else
                return Bad(std::string("unknown format: ") + optarg);
            break;
        case kStrict:
            options.strict = true;
            break;
        case kNoConfirm:
            options.noConfirm = true;
            break;
        case kFailedList:
            options.failedList = optarg;
            break;
        case kDb:
            options.dbs.push_back(optarg);
            break;
        case kOnlyNew:
            options.onlyNew = true;
            break;
        case kForgetMissing:
            options.forgetMissing = true;
            break;
        case kManifest:
            manifest = true;
            break;
        case kManifestRoot:
            options.manifestRoot = optarg;
            break;
        case kRoot:
            options.roots.push_back(optarg);
            break;
        case kRuns:
            runs = true;
            break;
        case kLetGo:
            // optional<const char*>-style test: a second --let-go is refused rather than replacing
            // the first.
            if (options.letGo)
                return Bad("--let-go given more than once: let one folder go at a time");
            options.letGo = optarg;
            break;
        case kEvents:
            options.events = true;
            // With optional_argument, getopt_long gives a value only in the "--events=RUN" form;
            // "--events RUN" leaves optarg null and RUN is taken as a path.
            if (optarg) {
                // Run numbers reuse the day parser, digits up to a million, and 0 is refused as no
                // run: "--events=0" and "--events=-2" both fail.
                const std::optional<int64_t> id = ParseDays(optarg);
                if (!id || *id == 0)
                    return Bad(std::string("not a run number: ") + optarg);
                options.eventsOfRun = id;
            }
            break;
        case kDecodeAll:
            options.decodeAll = true;
            break;
        case kDue:
            // Assigns and tests in one step: a failed parse leaves dueDays empty and returns the
            // refusal.
            if (!(options.dueDays = ParseDays(optarg)))
                return Bad(std::string("not a number of days: ") + optarg);
            break;
        case kFor:
            if (!(options.forDuration = ParseDuration(optarg)))
                return Bad(std::string("not a duration (such as 90s, 45m or 6h): ") + optarg);
            // The duration's text is kept as typed, for showing, beside its parsed seconds.
            options.forText = optarg;
            break;
        case kShare:
            // The parsed share is stored only when ParseShare accepts it; the text is kept as
            // typed, like --for.
            if (ShareChoice share; ParseShare(optarg, share))
                options.share = share;
            else
                return Bad(std::string("not a share K/N, with 1 <= K <= N: ") + optarg);
            options.shareText = optarg;
            break;
        case kTakeOver:
            options.takeOver = true;
            break;
        case kMachine:
            if (!ValidMachine(optarg))
                return Bad("not a machine name (1 to 64 letters, digits, dots, dashes or underscores): "
                           + std::string(optarg));
            options.machine = optarg;
            break;
        case kReport:
            report = true;
            break;
        case kMetrics:
            options.metrics = optarg;
            break;
        case kRestore:
            restore = true;
            break;
        case kApply:
            options.apply = true;
            break;
        case kSameAudio:
            options.sameAudio = true;
            break;
        case kDiscardDamaged:
            options.discardDamaged = true;
            break;
        case kFetchCommand:
            // An empty command is refused here; whether a given command exists is not checked
            // during parsing.
            if (optarg[0] == '\0')
                return Bad("--fetch-command needs a command");
            options.fetchCommand = optarg;
            fetchCommandGiven = true;
            break;
        // Help and version return as soon as they are met; later arguments are never looked at,
        // but an earlier bad option has already returned Bad.
        case 'h':
            line.action = CommandLine::Help;
            return line;
        case 'V':
            line.action = CommandLine::Version;
            return line;
        // getopt_long returns ':' when an option's required value is missing; the argument just
        // passed is the option itself.
        case ':': {
            // A long option is named as typed; a short one by its letter.
            const std::string typed = argv[optind - 1];
            // A long option is shown as typed, e.g. "--db"; a short one, which may be bundled as
            // in "-qj", is shown by its letter from optopt, e.g. "-j".
            const std::string name = typed.starts_with("--") ? typed : std::string("-") + static_cast<char>(optopt);
            return Bad("option '" + name + "' needs a value");
        }
        // Everything else is '?': an unknown or ambiguous option, or a value given to one that
        // takes none.
        default:
            return Bad(RefusedOption(argv[optind - 1], optopt, kShortOptions, kOptions));
        }
    }
    // When more than one is asked for, restore outranks report, then manifest, runs and let-go; a
    // plain check is what is left. The checks below then refuse the mixtures.
    options.command = restore ? Command::Restore
        : report              ? Command::Report
        : manifest            ? Command::Manifest
        : runs                ? Command::Runs
        : options.letGo       ? Command::LetGo
                              : Command::Check;
    // Restore checks its own mixtures first, so it is the only command that reaches its options
    // (--apply and the rest) without their refusal below.
    if (restore)
        return CheckRestore(line, argc, argv, report || manifest || runs || options.letGo);
    // Reached only without --restore; the first restore option found, in this order, is the one
    // named.
    if (options.apply || options.discardDamaged || options.sameAudio || fetchCommandGiven)
        return Bad(std::string(options.apply                ? "--apply"
                                   : options.discardDamaged ? "--discard-damaged"
                                   : options.sameAudio      ? "--same-audio"
                                                            : "--fetch-command")
                   + " is for --restore");
    // Tested before --report so that "--report --events" is refused for lacking --runs.
    if (options.events && !runs)
        return Bad("--events needs --runs");
    // A report returns from its own check, which refuses manifest, runs or let-go beside it.
    if (report)
        return CheckReport(line, argc, manifest || runs || options.letGo);
    if (options.letGo) {
        // Letting a folder go is an act of its own, apart from any check.
        if (options.dbs.size() != 1)
            return Bad("--let-go needs one --db FILE");
        if (manifest || runs)
            return Bad("--let-go is an act of its own: ask for one");
        // Any check option, or a non-text format, is refused: let-go prints no per-file output in
        // another form.
        if (options.onlyNew || options.forgetMissing || !options.roots.empty() || options.decodeAll || options.dueDays
            || options.forDuration || options.share || options.metrics || options.strict || !options.lists.empty()
            || options.failedList || options.format != Format::Text)
            return Bad("--let-go checks nothing, and takes no option of a check");
        // The folder is the value of --let-go itself, so any leftover argument is an error.
        if (optind < argc)
            return Bad("--let-go takes no path: name the folder to let go after it");
        options.given = CommandText(std::vector<std::string_view>(argv + 1, argv + optind));
        // Returned without paths; the folder lives in options.letGo.
        return line;
    }
    // From here on the command is a check, manifest or runs, none of which writes CSV.
    if (options.format == Format::Csv)
        return Bad("--format csv is for --report");
    // One record per run; several are only read together by --report and --restore.
    if (options.dbs.size() > 1)
        return Bad("--db given more than once: more than one record is for --report");
    // Names the first option, in this order, that has no meaning without a record, e.g.
    // "--only-new needs --db FILE".
    const char* const needsDb = options.machine ? "--machine"
        : options.takeOver                      ? "--take-over"
        : manifest                              ? "--manifest"
        : runs                                  ? "--runs"
        : options.onlyNew                       ? "--only-new"
        : options.forgetMissing                 ? "--forget-missing"
        : !options.roots.empty()                ? "--root"
        : options.decodeAll                     ? "--decode-all"
        : options.dueDays                       ? "--due"
                                                : nullptr;
    if (needsDb && options.dbs.empty())
        return Bad(std::string(needsDb) + " needs --db FILE");
    // --events prints its own JSON lines, so any --format other than the default text is refused.
    if (options.events && options.format != Format::Text)
        return Bad("--events writes JSON lines of its own, and takes no --format");
    if (options.manifestRoot && !manifest)
        return Bad("--manifest-root needs --manifest");
    // Both are listed reports; neither outranks the other, so asking for both is refused.
    if (manifest && runs)
        return Bad("--manifest and --runs are two reports: ask for one");
    // Manifest and runs print from the record only; --strict, --quiet and --failed-list are not on
    // this list and are let through.
    if ((manifest || runs)
        && (options.onlyNew || options.forgetMissing || !options.roots.empty() || options.decodeAll || options.dueDays
            || options.forDuration || options.share || options.metrics || options.takeOver))
        return Bad(std::string(manifest ? "--manifest" : "--runs") + " checks nothing, and takes no option of a check");
    // A manifest lists the folders given as paths; neither report reads --files-from lists.
    if ((manifest || runs) && !options.lists.empty())
        return Bad(std::string(manifest ? "--manifest" : "--runs") + " takes no --files-from");
    if (runs && optind < argc)
        return Bad("--runs takes no path");
    // A check or manifest needs something to work on, either a path or a list; runs is the one
    // report that takes neither.
    if (optind >= argc && options.lists.empty() && !runs)
        return Bad("no path given");
    // getopt_long has put the options before the paths.
    options.given = CommandText(std::vector<std::string_view>(argv + 1, argv + optind));
    // Paths are taken as typed; folders are scanned and other paths checked elsewhere.
    options.paths.assign(argv + optind, argv + argc);
    return line;
}

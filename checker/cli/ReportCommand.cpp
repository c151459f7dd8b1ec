/*
 * Writes one ArchiveReport over every --db record as text, JSON lines or CSV, and checks nothing.
 * Each format runs in the same order: machines, then copies, then unfinished shares, then a
 * summary. Text goes into a Writer's buffer, which is handed to Output once a copy's line takes it
 * to 1 MiB, and once more at the end. Standing turns the report's counts into an exit status; the
 * JSON and CSV summaries show it, and PrintReport raises the run's status by it. If the report
 * cannot be built, nothing is written and the status is trouble.
 */
#include "ReportCommand.h"

#include "ConsoleOutput.h"
#include "ExitStatus.h"
#include "JsonLines.h"
#include "JsonPath.h"
#include "RecordOpening.h"
#include "fixity/ArchiveReport.h"
#include "run/LogEscape.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// What the report found, before its output is written.
ExitStatus Standing(const ArchiveReport& report)
{
    // No good copy takes precedence: 1 content without a good copy and 5 failed copies give
    // NoGoodCopy; no such content and 2 missing give Fail; all counts at zero leave the status as
    // it was made.
    ExitStatus status;
    if (report.withoutGoodCopy != 0)
        status.NoGoodCopy();
    else if (report.failed + report.changed + report.missing != 0 || !report.Unfinished().empty()
             || report.silentMachines != 0)
        status.Fail();
    return status;
}

std::string Hex(const Sha256& digest)
{
    return HexBytes(digest.data(), digest.size());
}

// A machine's or host's name, which a record from elsewhere may hold in any bytes.
std::string Shown(std::string_view name)
{
    // Unlike AppendQuoted, no quotes are added around the name.
    std::string text;
    AppendShownPath(text, name);
    return text;
}

void AppendQuoted(std::string& text, std::string_view path)
{
    text += '\'';
    AppendShownPath(text, path);
    text += '\'';
}

// A field as RFC 4180 has it: quoted, its quotes doubled, where it holds a
// comma, a quote or a line end.
void AppendCsv(std::string& text, std::string_view field)
{
    // A field without a comma, quote or line end goes in as it is, an empty one included. a,b
    // becomes "a,b", and say "hi" becomes "say ""hi""".
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        text += field;
        return;
    }
    text += '"';
    for (const char c : field) {
        if (c == '"')
            text += '"';
        text += c;
    }
    text += '"';
}

// The report is written as it is made, a block at a time: a million copies
// are not held twice.
class Writer {
public:
    // Holds a reference to the Output, so the Output has to outlive the Writer. Callers keep the
    // reference Text returns and append to it directly.
    explicit Writer(Output& output)
        : m_output(output)
    {
    }
    std::string& Text() { return m_text; }
    void LineDone()
    {
        // The 1 MiB (1048576 bytes) limit is only checked here. A single line can run past it, and
        // text written without a call to LineDone waits for the next call or for Flush.
        if (m_text.size() >= (1 << 20))
            Flush();
    }
    void Flush()
    {
        // Writes the buffer even when it is empty; PrintReport calls Flush once after the writer
        // is done.
        m_output.Write(m_text);
        m_text.clear();
    }

private:
    Output& m_output;
    std::string m_text;
};

std::string RunText(const RunRecord& run)
{
    // A run with no end time reads "to -"; the times come from Rfc3339.
    std::string text = "last run " + Rfc3339(run.startedAt) + " to " + (run.endedAt ? Rfc3339(*run.endedAt) : "-");
    if (!run.share.empty())
        text += ", share " + run.share;
    // A run without an outcome "did not end", even when it has an end time.
    if (!run.outcome)
        return text + ", did not end";
    return text + (run.outcome->stopped ? ", stopped" : ", finished") + ", exit "
        + std::to_string(run.outcome->exitStatus);
}

void WriteText(const ArchiveReport& report, Writer& out)
{
    std::string& text = out.Text();
    for (const ReportMachine& machine : report.Machines()) {
        // The host where it is not the machine's own name.
        text += "machine " + Shown(machine.name);
        if (!machine.host.empty() && machine.host != machine.name)
            text += " (host " + Shown(machine.host) + ")";
        text += ": ";
        text += machine.lastRun ? RunText(*machine.lastRun) : std::string("no run");
        text += "; files " + std::to_string(machine.files) + ", failed " + std::to_string(machine.failed) + ", missing "
            + std::to_string(machine.missing);
        // The due count is written only when the report counted due files, in every format.
        if (report.DueCounted())
            text += ", due " + std::to_string(machine.due);
        if (machine.silence)
            text += std::string("; silent: ") + machine.silence;
        text += "\n";
    }
    const std::vector<ReportCopy>& copies = report.Copies();
    for (size_t i = 0; i < copies.size(); ++i) {
        const ReportCopy& copy = copies[i];
        // A content line is written only where a copy's content differs from the previous copy's,
        // so adjacent copies of one content share a single heading.
        if (i == 0 || copies[i - 1].content != copy.content)
            text += copy.content ? "content " + Hex(*copy.content) + "\n" : "content unknown (never passed)\n";
        text += "  ";
        text += CopyStateWord(copy.state);
        text += ' ';
        text += Shown(report.Machines()[copy.machine].name);
        text += ' ';
        AppendQuoted(text, copy.path);
        if (!copy.error.empty()) {
            text += " (";
            text += copy.error;
            text += ')';
        }
        // A bad copy names a good copy when GoodCopyFor finds one. Failing that, it says "no good
        // copy" and, where SameAudioFor finds one, names a copy with the same audio.
        if (copy.Bad()) {
            if (const ReportCopy* good = report.GoodCopyFor(copy)) {
                text += "; good copy: " + Shown(report.Machines()[good->machine].name) + ' ';
                AppendQuoted(text, good->path);
            } else {
                text += "; no good copy";
                if (const ReportCopy* same = report.SameAudioFor(copy)) {
                    text += "; same audio: " + report.Machines()[same->machine].name + ' ';
                    AppendQuoted(text, same->path);
                }
            }
        }
        text += '\n';
        // Only copy lines can flush; machine and share lines are few and stay in the buffer.
        out.LineDone();
    }
    for (const UnfinishedShare& share : report.Unfinished())
        text += "share " + share.share + " did not finish: " + share.state + "\n";
    // The copies count is the length of Copies, while the other counts are the report's own
    // fields.
    text += "contents " + std::to_string(report.contents) + ", copies " + std::to_string(copies.size()) + ", good "
        + std::to_string(report.good) + ", failed " + std::to_string(report.failed) + ", changed "
        + std::to_string(report.changed) + ", missing " + std::to_string(report.missing) + ", without a good copy "
        + std::to_string(report.withoutGoodCopy) + ", unfinished shares " + std::to_string(report.Unfinished().size())
        + ", silent machines " + std::to_string(report.silentMachines) + ", unproven " + std::to_string(report.unproven)
        + "\n";
}

Json RunJson(const std::optional<RunRecord>& run)
{
    // No run gives JSON null. A run's missing parts also become null rather than being left out,
    // so each run object always has the same keys.
    if (!run)
        return nullptr;
    Json object;
    object["started"] = Rfc3339(run->startedAt);
    object["ended"] = run->endedAt ? Json(Rfc3339(*run->endedAt)) : Json(nullptr);
    object["share"] = run->share.empty() ? Json(nullptr) : Json(run->share);
    object["stopped"] = run->outcome ? Json(run->outcome->stopped) : Json(nullptr);
    object["exit_status"] = run->outcome ? Json(run->outcome->exitStatus) : Json(nullptr);
    return object;
}

void WriteJson(const ArchiveReport& report, Writer& out)
{
    std::string& text = out.Text();
    const auto line = [&](const Json& object) {
        // Indent -1 keeps each object on one line; ensure_ascii false keeps UTF-8 as it is, and
        // the replace handler writes U+FFFD for bytes that are not UTF-8 rather than throwing.
        text += object.dump(-1, ' ', false, Json::error_handler_t::replace);
        text += '\n';
        out.LineDone();
    };
    for (const ReportMachine& machine : report.Machines()) {
        Json object;
        object["type"] = "machine";
        object["machine"] = machine.name;
        object["host"] = machine.host;
        AddPath(object, machine.record, "record");
        object["last_run"] = RunJson(machine.lastRun);
        object["files"] = machine.files;
        object["failed"] = machine.failed;
        object["missing"] = machine.missing;
        if (report.DueCounted())
            object["due"] = machine.due;
        // Null when the machine is not silent.
        object["silent"] = machine.silence ? Json(machine.silence) : Json(nullptr);
        line(object);
    }
    for (const ReportCopy& copy : report.Copies()) {
        Json object;
        object["type"] = "copy";
        object["content"] = copy.content ? Json(Hex(*copy.content)) : Json(nullptr);
        object["machine"] = report.Machines()[copy.machine].name;
        AddPath(object, copy.path, "path");
        object["state"] = std::string(CopyStateWord(copy.state));
        if (!copy.error.empty())
            object["error"] = std::string(copy.error);
        // good_copy is present only on bad copies: null there means none was found, and only then
        // is same_audio looked for.
        if (copy.Bad()) {
            if (const ReportCopy* good = report.GoodCopyFor(copy)) {
                Json from;
                from["machine"] = report.Machines()[good->machine].name;
                AddPath(from, good->path, "path");
                object["good_copy"] = from;
            } else {
                object["good_copy"] = nullptr;
                if (const ReportCopy* same = report.SameAudioFor(copy)) {
                    Json from;
                    from["machine"] = report.Machines()[same->machine].name;
                    AddPath(from, same->path, "path");
                    object["same_audio"] = from;
                }
            }
        }
        line(object);
    }
    for (const UnfinishedShare& share : report.Unfinished()) {
        Json object;
        object["type"] = "share";
        object["share"] = share.share;
        object["state"] = share.state;
        object["last_run"] = RunJson(share.lastRun);
        line(object);
    }
    Json summary;
    summary["type"] = "summary";
    summary["machines"] = report.Machines().size();
    summary["contents"] = report.contents;
    summary["copies"] = report.Copies().size();
    summary["good"] = report.good;
    summary["failed"] = report.failed;
    summary["changed"] = report.changed;
    summary["missing"] = report.missing;
    summary["without_good_copy"] = report.withoutGoodCopy;
    summary["unfinished_shares"] = report.Unfinished().size();
    summary["silent_machines"] = report.silentMachines;
    summary["unproven"] = report.unproven;
    // The summary's exit status is the report's own standing, not the status the run had before
    // it.
    summary["exit_status"] = Standing(report).Code();
    line(summary);
}

// One table, a row per line of the report and a summary row: its kind first,
// then the fields that kind has; the others are empty. Each row is filled
// column by column and written whole, so every row has the header's fields.
enum CsvColumn : size_t {
    kType,
    kMachine,
    kHost,
    kContent,
    kPath,
    kPathBytes,
    kState,
    kError,
    kGoodCopyMachine,
    kGoodCopyPath,
    kGoodCopyPathBytes,
    kShare,
    kStarted,
    kEnded,
    kExitStatus,
    kFiles,
    kFailed,
    kMissing,
    kDue,
    kContents,
    kGood,
    kChanged,
    kWithoutGoodCopy,
    kUnfinishedShares,
    kSilentMachines,
    kUnproven,
    // Not a column: the count, 26, which sizes the header and every row.
    kCsvColumns
};

// Each name sits at its column's index. A name left out would still compile, as an empty
// string_view, so a new column needs both a name here and its enum entry in the same place.
constexpr std::array<std::string_view, kCsvColumns> kCsvHeader = {"type",
                                                                  "machine",
                                                                  "host",
                                                                  "content",
                                                                  "path",
                                                                  "path_bytes",
                                                                  "state",
                                                                  "error",
                                                                  "good_copy_machine",
                                                                  "good_copy_path",
                                                                  "good_copy_path_bytes",
                                                                  "share",
                                                                  "started",
                                                                  "ended",
                                                                  "exit_status",
                                                                  "files",
                                                                  "failed",
                                                                  "missing",
                                                                  "due",
                                                                  "contents",
                                                                  "good",
                                                                  "changed",
                                                                  "without_good_copy",
                                                                  "unfinished_shares",
                                                                  "silent_machines",
                                                                  "unproven"};

// One row, reused for every line of the table; WriteTo empties it, so a field no line sets is
// written empty.
class CsvRow {
public:
    std::string& operator[](CsvColumn column) { return m_fields[column]; }
    // A text as the log shows it where it is not UTF-8, which a spreadsheet
    // could not read, and then its exact bytes in `bytesColumn`.
    void Text(CsvColumn column, std::string_view text, std::optional<CsvColumn> bytesColumn = std::nullopt)
    {
        // Valid UTF-8 is stored as it is. Other text is stored as ReadablePath shows it, and its
        // exact bytes go to the bytes column in Base64 when there is one; machine names have no
        // bytes column.
        if (IsValidUtf8(text)) {
            m_fields[column] = text;
            return;
        }
        m_fields[column] = ReadablePath(text);
        if (bytesColumn)
            m_fields[*bytesColumn] = Base64(text);
    }
    void Run(const std::optional<RunRecord>& run)
    {
        // Without a run, the run's fields stay empty.
        if (!run)
            return;
        Text(kShare, run->share);
        m_fields[kStarted] = Rfc3339(run->startedAt);
        m_fields[kEnded] = run->endedAt ? Rfc3339(*run->endedAt) : "";
        m_fields[kExitStatus] = run->outcome ? std::to_string(run->outcome->exitStatus) : "";
    }
    // Appends the row and empties it, its fields' room kept for the next.
    void WriteTo(std::string& text)
    {
        // Each field is cleared as it is written, which is what leaves the row empty for the next
        // line.
        for (size_t i = 0; i < kCsvColumns; ++i) {
            if (i != 0)
                text += ',';
            AppendCsv(text, m_fields[i]);
            m_fields[i].clear();
        }
        // CRLF ends each row, as RFC 4180 has it.
        text += "\r\n";
    }

private:
    std::array<std::string, kCsvColumns> m_fields;
};

void WriteCsv(const ArchiveReport& report, Writer& out)
{
    std::string& text = out.Text();
    // The header names hold no comma or quote, so they are written without AppendCsv.
    for (size_t i = 0; i < kCsvColumns; ++i) {
        if (i != 0)
            text += ',';
        text += kCsvHeader[i];
    }
    text += "\r\n";
    CsvRow row;
    for (const ReportMachine& machine : report.Machines()) {
        row[kType] = "machine";
        row.Text(kMachine, machine.name);
        row.Text(kHost, machine.host);
        row.Run(machine.lastRun);
        row[kFiles] = std::to_string(machine.files);
        row[kFailed] = std::to_string(machine.failed);
        row[kMissing] = std::to_string(machine.missing);
        if (report.DueCounted())
            row[kDue] = std::to_string(machine.due);
        // A silent machine's reason goes in the state column, after "silent: ".
        if (machine.silence)
            row[kState] = std::string("silent: ") + machine.silence;
        row.WriteTo(text);
    }
    for (const ReportCopy& copy : report.Copies()) {
        row[kType] = "copy";
        row.Text(kMachine, report.Machines()[copy.machine].name);
        if (copy.content)
            row[kContent] = Hex(*copy.content);
        row.Text(kPath, copy.path, kPathBytes);
        row[kState] = CopyStateWord(copy.state);
        row.Text(kError, copy.error);
        // Only a bad copy is given a good copy's columns; the CSV has no column for a copy with
        // the same audio.
        if (const ReportCopy* good = copy.Bad() ? report.GoodCopyFor(copy) : nullptr) {
            row.Text(kGoodCopyMachine, report.Machines()[good->machine].name);
            row.Text(kGoodCopyPath, good->path, kGoodCopyPathBytes);
        }
        row.WriteTo(text);
        out.LineDone();
    }
    for (const UnfinishedShare& share : report.Unfinished()) {
        row[kType] = "share";
        row[kState] = share.state;
        // Run writes the share of the last run into kShare, so the assignment below has to come
        // after it.
        row.Run(share.lastRun);
        row[kShare] = share.share; // the share meant, though its last run was of another
        row.WriteTo(text);
    }
    row[kType] = "summary";
    row[kExitStatus] = std::to_string(Standing(report).Code());
    // In the summary row, files holds the number of copies, which the text summary calls "copies".
    row[kFiles] = std::to_string(report.Copies().size());
    row[kFailed] = std::to_string(report.failed);
    row[kMissing] = std::to_string(report.missing);
    row[kContents] = std::to_string(report.contents);
    row[kGood] = std::to_string(report.good);
    row[kChanged] = std::to_string(report.changed);
    row[kWithoutGoodCopy] = std::to_string(report.withoutGoodCopy);
    row[kUnfinishedShares] = std::to_string(report.Unfinished().size());
    row[kSilentMachines] = std::to_string(report.silentMachines);
    row[kUnproven] = std::to_string(report.unproven);
    row.WriteTo(text);
}

} // namespace

void PrintReport(const CliOptions& options, Output& output, ExitStatus& status)
{
    // All records go into one ArchiveReport, built with the due days and the time at this moment.
    std::vector<std::string> records(options.dbs.begin(), options.dbs.end());
    std::unique_ptr<ArchiveReport> report;
    try {
        report = std::make_unique<ArchiveReport>(records, options.dueDays, UtcNow());
    } catch (const ReportError& error) {
        // Nothing of the others: a report that leaves a record out would
        // read as a whole one.
        ComplainOfRecord(error.record(), error.what());
        // The output is closed even though nothing was written to it.
        output.Close();
        status.Trouble();
        return;
    }
    Writer out(output);
    switch (options.format) {
    case Format::Text:
        WriteText(*report, out);
        break;
    case Format::JsonLines:
        WriteJson(*report, out);
        break;
    case Format::Csv:
        WriteCsv(*report, out);
        break;
    }
    // LineDone only flushes above 1 MiB, so the rest of the text is written here, before Close.
    out.Flush();
    output.Close();
    // Standing is worked out again from the same report, so the status matches the summary's
    // exit_status.
    status.Raise(Standing(*report));
    output.Account(status);
}

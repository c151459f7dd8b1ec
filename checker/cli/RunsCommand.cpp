#include "RunsCommand.h"

#include "ConsoleOutput.h"
#include "ExitStatus.h"
#include "JsonLines.h"
#include "RecordOpening.h"
#include "fixity/FixityRules.h"
#include "fixity/OpenFixityStore.h"
#include "run/LogEscape.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <tuple>
#include <unordered_map>

namespace {

// "2026-12-16T20:03:25Z"
std::string UtcTime(int64_t seconds)
{
    const time_t time = static_cast<time_t>(seconds);
    tm parts{};
    if (!gmtime_r(&time, &parts))
        return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string Quoted(std::string_view text)
{
    std::string quoted = "'";
    AppendShownPath(quoted, text);
    return quoted + "'";
}

// Opens the record to read, makes sure it holds rows of the machine, and
// hands `read` the store and the machine's runs; a failure of the record is
// told and sets the status, and the output is closed either way.
void ReadRunsOfMachine(const std::string& dbPath, const std::string& machine, Output& output, ExitStatus& status,
                       const std::function<void(FixityStore&, const std::vector<RunRecord>&)>& read)
{
    const std::unique_ptr<FixityStore> store = OpenRecordToRead(dbPath, machine);
    if (!store) {
        status.Trouble();
        return;
    }
    try {
        if (!ReadsRowsOfMachine(*store, dbPath, machine, status)) {
            store->Close();
            output.Close();
            return;
        }
        read(*store, RunsOfMachine(store->Runs(), dbPath, machine));
        store->Close();
    } catch (const FixityStoreError& error) {
        ComplainOfRecord(dbPath, error.what());
        output.Close();
        status.Trouble();
        return;
    }
    output.Close();
    output.Account(status);
}

} // namespace

std::string RunsTable(const std::vector<RunRecord>& runs)
{
    std::vector<std::vector<std::string>> rows = {
        {"RUN",    "STARTED", "ENDED", "MACHINE", "SHARE",     "HOST", "USER",    "VERSION",   "FILES", "FAILED", "NEW",
         "EDITED", "CHANGED", "MOVED", "MISSING", "UNCHANGED", "EXIT", "STOPPED", "CUT-SHORT", "ROOTS", "OPTIONS"}};
    bool oldCounts = false; // a run that counted its edits as changed
    for (const RunRecord& run : runs) {
        std::vector<std::string>& row = rows.emplace_back();
        row.push_back(std::to_string(run.id));
        row.push_back(UtcTime(run.startedAt));
        // A run without an end is still going, or ended without a word.
        row.push_back(run.endedAt ? UtcTime(*run.endedAt) : "-");
        // Names a record from elsewhere may hold in any bytes, shown as paths are.
        const auto shown = [](std::string_view name) {
            std::string text;
            AppendShownPath(text, name);
            return text;
        };
        row.push_back(shown(run.machine.empty() ? run.host : run.machine)); // records before machines named the host
        row.push_back(run.share.empty() ? "-" : shown(run.share));
        row.push_back(shown(run.host));
        row.push_back(shown(run.user));
        row.push_back(shown(run.version));
        if (run.outcome) {
            const RunRecord::Outcome& o = *run.outcome;
            for (size_t count : {o.files, o.failed, o.newFiles})
                row.push_back(std::to_string(count));
            // A run recorded before edits were counted apart counted them as changed.
            row.push_back(o.edited ? std::to_string(*o.edited) : "-");
            row.push_back(std::to_string(o.changed) + (o.edited ? "" : "+"));
            oldCounts = oldCounts || !o.edited;
            for (size_t count : {o.moved, o.missing, o.unchanged})
                row.push_back(std::to_string(count));
            row.push_back(std::to_string(o.exitStatus));
            row.push_back(o.stopped ? "yes" : "no");
            row.push_back(o.cutShort ? "yes" : "no");
        } else {
            row.insert(row.end(), 11, "-");
        }
        std::string roots;
        for (const std::string& root : run.roots) {
            if (!roots.empty())
                roots += ' ';
            roots += Quoted(root);
        }
        row.push_back(roots.empty() ? "-" : roots);
        std::string options;
        AppendShownPath(options, run.options);
        row.push_back(options.empty() ? "-" : options);
    }
    std::vector<size_t> widths(rows.front().size());
    for (const std::vector<std::string>& row : rows)
        for (size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    std::string table;
    for (const std::vector<std::string>& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size())
                line.append(widths[i] - row[i].size() + 2, ' ');
        }
        table += line + "\n";
    }
    if (oldCounts)
        table += "changed N+: a run of an earlier version, which counted its edits as changed too\n";
    return table;
}

void PrintRuns(const std::string& dbPath, const std::string& machine, bool jsonLines, Output& output,
               ExitStatus& status)
{
    ReadRunsOfMachine(dbPath, machine, output, status, [&](FixityStore& store, const std::vector<RunRecord>& runs) {
        const std::optional<std::pair<int64_t, std::string>> oldest = OldestProof(store);
        if (jsonLines) {
            for (const RunRecord& run : runs)
                output.Write(RunJson(run) + "\n");
            if (oldest)
                output.Write(OldestProofJson(oldest->first, oldest->second) + "\n");
            return;
        }
        output.Write(RunsTable(runs));
        // The file a rolling check is furthest behind on.
        if (oldest)
            output.Write("oldest proof: " + (oldest->first != 0 ? UtcTime(oldest->first) : std::string("never passed"))
                         + " " + Quoted(oldest->second) + "\n");
    });
}

void PrintEvents(const std::string& dbPath, const std::string& machine, std::optional<int64_t> run, Output& output,
                 ExitStatus& status)
{
    ReadRunsOfMachine(dbPath, machine, output, status, [&](FixityStore& store, const std::vector<RunRecord>& runs) {
        std::unordered_map<int64_t, const RunRecord*> byId;
        for (const RunRecord& one : runs)
            byId.emplace(one.id, &one);
        // Checks older than the runs were all this machine's: a shared record has none.
        const bool ownRecord = !IsServerRecord(dbPath);
        // Lines go out in blocks: millions of events are not a write each.
        constexpr size_t kBlock = 64 * 1024;
        std::string lines;
        const auto written = [&] {
            lines += '\n';
            if (lines.size() >= kBlock) {
                output.Write(lines);
                lines.clear();
            }
        };
        // The restores are few, and go in among the checks in order of run,
        // then path.
        std::vector<RestoreRecord> restores;
        store.ReadRestores([&](const RestoreRecord& restore) {
            if (byId.contains(restore.runId) && (!run || restore.runId == *run))
                restores.push_back(restore);
        });
        std::sort(restores.begin(), restores.end(), [](const RestoreRecord& a, const RestoreRecord& b) {
            return std::tie(a.runId, a.path) < std::tie(b.runId, b.path);
        });
        size_t nextRestore = 0;
        const auto restoresBefore = [&](int64_t runId) {
            for (; nextRestore < restores.size() && restores[nextRestore].runId < runId; ++nextRestore) {
                lines += RestoreEventJson(restores[nextRestore], byId.at(restores[nextRestore].runId));
                written();
            }
        };
        store.ReadEvents(run, [&](const FileEvent& event) {
            const auto found = byId.find(event.runId);
            if (found == byId.end() && !(event.runId == 0 && ownRecord))
                return; // another machine's
            restoresBefore(event.runId);
            lines += EventJson(event, found == byId.end() ? nullptr : found->second);
            written();
        });
        restoresBefore(INT64_MAX);
        if (!lines.empty())
            output.Write(lines);
    });
}

#pragma once

#include "fixity/FixityRecord.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ExitStatus;
class Output;

// The runs of a record as a table, a header and a line per run, oldest first:
// when, where, by whom and with what it ran, and how it ended.
std::string RunsTable(const std::vector<RunRecord>& runs);

// --runs: prints the record's runs, then the oldest last pass of a file still
// recorded ("oldest proof: 2026-11-02T03:00:00Z '/srv/music/a.flac'").
// The runs of `machine` on a shared record (this host's when empty); with
// `jsonLines`, one JSON object a run and one for the oldest proof (JsonLines.h).
void PrintRuns(const std::string& dbPath, const std::string& machine, bool jsonLines, Output& output,
               ExitStatus& status);

// --runs --events: one JSON object per file outcome of run `run`, or of every
// run, in order of run, then path (EventJson). Of a shared record, the runs
// of `machine` (this host's when empty).
void PrintEvents(const std::string& dbPath, const std::string& machine, std::optional<int64_t> run, Output& output,
                 ExitStatus& status);

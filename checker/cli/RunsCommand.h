#pragma once

#include "fixity/FixityRecord.h"

#include <string>
#include <vector>

class Output;

// The runs of a record as a table, a header and a line per run, oldest first:
// when, where, by whom and with what it ran, and how it ended.
std::string RunsTable(const std::vector<RunRecord>& runs);

// --runs: prints the record's runs; the exit status.
int PrintRuns(const std::string& dbPath, Output& output);

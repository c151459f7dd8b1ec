#pragma once

#include "CliOptions.h"

class ExitStatus;
class Output;

// --report: one report over every record named with --db, in the format
// asked for; checks nothing. The status: passed when every copy is good,
// failed for a copy damaged or missing with a good copy left (or a share
// unfinished), no good copy for some content without one, trouble for a
// record that cannot be used.
void PrintReport(const CliOptions& options, Output& output, ExitStatus& status);

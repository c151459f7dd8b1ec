#pragma once

#include "CliOptions.h"

class Output;

// --report: one report over every record named with --db, in the format
// asked for; checks nothing. The exit status: 0 every copy good, 1 a copy
// damaged or missing with a good copy left (or a share unfinished), 3 some
// content without a good copy, 2 a record that cannot be used.
int PrintReport(const CliOptions& options, Output& output);

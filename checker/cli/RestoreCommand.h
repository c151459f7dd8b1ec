#pragma once

#include "CliOptions.h"

class ExitStatus;
class Output;

// --restore: over every record named with --db, as --report reads them, the
// plan to restore this machine's damaged, changed or missing files from their
// good copies, and the files it cannot restore; with --apply, the restores
// themselves, each a row of the run in this machine's record.
//
// A restore never leaves a file worse than before: the good copy's bytes go
// to a new file in the target's folder, hashed as they arrive, flushed, and
// renamed over the target only when their SHA-256 is the accepted one and the
// target is still the file the record judged bad.
//
// The status: passed when every bad copy of this machine was (without
// --apply: can be) restored, failed when some cannot be or were not, no good
// copy for some content without one, trouble for a record or a file that
// cannot be read or written, and a stop as a run's.
void RestoreFiles(const CliOptions& options, Output& output, ExitStatus& status);

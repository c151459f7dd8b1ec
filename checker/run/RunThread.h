#pragma once

#include "RunControl.h"
#include "RunSettings.h"
#include "RunView.h"

// One run for a view: tests the queue from its head on settings.workers
// workers, shows the log as one worker would write it, moves the progress bar
// along the file the log waits for, and ends with the summary. Runs on the
// calling thread, which only reports; the workers are threads of their own.
// The control counts as busy until the run is over and reported. Returns 0.
unsigned TestRunThread(RunControl& control, IRunView& view, const RunSettings& settings = {});

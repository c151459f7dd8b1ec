#pragma once

class RunControl;

// SIGINT, SIGTERM and SIGHUP stop the program as Cancel stops a run: the
// first one is kept for the exit status, a second ends the program at once.

// Installs the handlers; a signal ignored at start stays ignored. They leave
// system calls unrestarted, so a wait for a list ends.
void InstallStopHandlers();
// A stop signal has come.
bool Stopping();
// The first stop signal, 0 while none has come.
int StopSignal();
// Readable once a stop signal has come, and for good; -1 before the handlers
// are installed. For poll(), beside a descriptor a write waits for.
int StopWakeDescriptor();
// On the main thread, which the stop signals reach: a stop cancels the run.
// The run's report looks at least every tick, and a write that waits for a
// full stream wakes for the stop (StopWakeDescriptor).
void PassOnStop(RunControl& control);

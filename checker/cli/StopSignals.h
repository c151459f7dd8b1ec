#pragma once

class RunControl;

// SIGINT, SIGTERM and SIGHUP stop the program as Cancel stops a run: the
// first one is kept for the exit status, a second ends the program at once.

// Installs the handlers; a signal ignored at start stays ignored. They leave
// system calls unrestarted, so a wait for a list or a blocked write ends.
void InstallStopHandlers();
// A stop signal has come.
bool Stopping();
// The first stop signal, 0 while none has come.
int StopSignal();
// On the main thread, which the stop signals reach: a stop cancels the run.
// The run's report looks at least every tick, and a write it is blocked in
// is interrupted by the signal.
void PassOnStop(RunControl& control);

// Console events and process-wide signal setup.
#pragma once

namespace halbek {

enum class ConsoleEvent { Interrupt, Break, Close, Shutdown };

// POSIX: ignores SIGPIPE and blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM in the
// calling thread, so that every thread started afterwards has them blocked too.
// Windows: no system dialog (a missing library, a crash) waits for a click.
// Call first thing in main, before any thread exists.
void PrepareProcessSignals();

// POSIX: starts the one thread that waits for those signals and calls handler
// for each (never from inside a signal handler). Windows: installs the console
// control handler, which the system calls on a new thread per event (Ctrl+C,
// Ctrl+Break, window closed, log-off or shutdown). 0 or error code.
int StartConsoleEventThread(void (*handler)(ConsoleEvent event));

}  // namespace halbek

// Console events and process-wide signal setup.
#pragma once

namespace halbek {

enum class ConsoleEvent { Interrupt, Break, Close, Shutdown };

// What an operator may ask of a running console program besides its end.
enum class MaintenanceRequest { ReopenLogs, Reload };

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

// POSIX: SIGUSR1 (reopen the logs) and SIGUSR2 (reload the configuration),
// blocked with the others, are handed to handler on the same thread; without
// a handler they change nothing. Windows: a console has no such events. Call
// before StartConsoleEventThread.
void SetMaintenanceHandler(void (*handler)(MaintenanceRequest request));

}  // namespace halbek

// Console events and process-wide signal setup.
#pragma once

namespace halbek {

enum class ConsoleEvent { Interrupt, Break, Close, Shutdown };

// Ignores SIGPIPE and blocks SIGINT, SIGQUIT, SIGHUP and SIGTERM in the calling
// thread, so that every thread started afterwards has them blocked too.
// Call first thing in main, before any thread exists.
void PrepareProcessSignals();

// Starts the one thread that waits for those signals and calls handler for
// each (never from inside a signal handler). 0 or error code.
int StartConsoleEventThread(void (*handler)(ConsoleEvent event));

}  // namespace halbek

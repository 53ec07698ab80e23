// The service manager's side of a service (its notification protocol).
#pragma once

#include <cstdint>
#include <string_view>

namespace halbek {

// Reloading: the service re-reads its configuration and goes on serving.
enum class ServiceState { Running, Reloading, StopPending, Stopped };

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
// Re-read the configuration (and reopen the logs).
inline constexpr std::uint32_t kServiceControlParamChange = 6;
// Reopen the logs: SIGUSR1 on POSIX. Outside every range the Windows service
// control manager delivers (there the parameter change reopens them).
inline constexpr std::uint32_t kServiceControlReopenLogs = 256;

// Error code when the process was not started by a service manager.
inline constexpr int kErrorNotUnderServiceManager = 1063;

// Runs serviceMain on a thread of its own and, on the calling thread, waits for
// controls and hands each to controlHandler, until the service reports
// Stopped. Windows: the service control manager's controls. POSIX: signals
// (SIGTERM and SIGINT: stop; SIGHUP: interrogate; SIGUSR2: parameters changed;
// SIGUSR1: reopen the logs). Returns 0 then; returns
// kErrorNotUnderServiceManager at once when no service manager started us.
int StartServiceDispatcher(void (*serviceMain)(), void (*controlHandler)(std::uint32_t control));

// Reports the state to the service manager. 0 or error code. A Stopped report
// also lets StartServiceDispatcher return.
int ReportServiceStatus(ServiceState state, std::uint32_t exitCode, std::uint32_t checkPoint,
                        std::uint32_t waitHintMs);

// The final report of a service that failed: Stopped, with serviceExitCode
// (never 0) as the service's own exit code and reason (one line) as the text
// the service manager shows for it where it has one. The process should then
// end with serviceExitCode as its exit status. 0 or error code; like a Stopped
// report it lets StartServiceDispatcher return.
int ReportServiceFailure(std::uint32_t serviceExitCode, const char* reason);

// Whether a service's standard output reaches anyone. POSIX: the journal
// takes it. Windows: a service has no console, so its console lines are lost
// unless the service sends them elsewhere.
bool ServiceOutputIsKept();

// Records text (UTF-8, one or more lines) as an error in the system's event
// log under the source "halbek", registering the source with the running
// program as its message file when the account may. POSIX: nothing, the
// journal has every console line already.
void ReportErrorEvent(std::string_view text);

}  // namespace halbek

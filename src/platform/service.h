// The service manager's side of a service (its notification protocol).
#pragma once

#include <cstdint>
#include <string_view>

namespace halbek {

// Reloading: the service re-reads its configuration and goes on serving.
// StartPending: the start is under way (a check point and wait hint with it).
enum class ServiceState { StartPending, Running, Reloading, StopPending, Stopped };

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
// The system is about to shut down: Windows waits for a service that takes
// it, as long as its stop reports progress, before the shutdown proper.
inline constexpr std::uint32_t kServiceControlPreshutdown = 15;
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

// What the system's event log is told, each kind under an id of its own
// (Windows: the programs' message table holds its text, with the event's
// text as its insert), so that an administrator can filter by them.
enum class ServiceEvent {
  Started,           // information: the endpoints it serves
  Stopped,           // information
  Reloaded,          // information
  LogsReopened,      // information
  Warning,           // a console line that warns
  Error,             // a console line that reports an error
  StartFailed,       // error: why the start serves nothing
  SystemCallFailed,  // error: a platform call of the service code failed
};

// Records an event in the system's event log under the source "halbek"
// (text in UTF-8), registering the source with the running program as its
// message file when the account may. POSIX: nothing, the journal has every
// console line already. Keeps the last error code as it was.
void ReportServiceEvent(ServiceEvent event, std::string_view text);

// How the service program is set up, for its usage text and for a start
// from a prompt ("see halbek.service"; Windows: its installer).
const char* ServiceSetUpHint();

}  // namespace halbek

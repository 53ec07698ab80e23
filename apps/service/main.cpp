// halbeksvc: the service program, started and stopped by the service manager.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_line.h"
#include "config/config.h"
#include "config/mime_types.h"
#include "config/parser.h"
#include "filters/filters.h"
#include "platform/console.h"
#include "platform/format.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/file.h"
#include "runtime/check.h"
#include "runtime/console_lines.h"
#include "runtime/lifecycle.h"
#include "runtime/pool.h"
#include "runtime/reload.h"
#include "tls/tls.h"

namespace {

using namespace halbek;

constexpr char kServiceLogName[] = "HalbekServiceLog.txt";
// Exit statuses, also the service's own exit codes of a failure report. The
// unit counts only kExitStopped as success, and does not restart after
// kExitNothingToServe, which a restart cannot mend.
constexpr int kExitStopped = 1;        // an orderly stop, and a start from a prompt
constexpr int kExitNoEndpoint = 2;     // no endpoint could be opened, or none is left
constexpr int kExitNothingToServe = 3; // the configuration is unreadable or holds no server block
constexpr int kWaitSliceMs = 1000;
constexpr std::uint32_t kStopWaitHintMs = 3000;
constexpr std::size_t kApiErrorPieceSize = 256;
constexpr std::size_t kApiErrorLineSize = 1024;

// Set on a stop control or a failed platform call; never reset.
class StopEvent {
 public:
  void Signal() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    changed_.notify_all();
  }
  bool WaitFor(int milliseconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return signalled_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

StopEvent stopEvent;

// One entry of the service log, opened and closed for it.
void ServiceLog(const std::string& text) { AppendTextLine(kServiceLogName, text + "\n"); }

// Where a service has no console, every console line is an entry of the
// service log, and an error line also an event in the system's event log.
std::mutex consoleLock;
ConsoleLines consoleLines;

void ServiceConsole(std::string_view text) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(consoleLock);
    lines = consoleLines.Add(text);
  }
  for (const std::string& line : lines) {
    ServiceLog(line + "\n");
    if (IsErrorLine(line)) ReportErrorEvent(line);
  }
}

void ReportApiError(const char* apiName) {
  const int code = LastErrorCode();
  char api[kApiErrorPieceSize];
  char error[kApiErrorPieceSize];
  char message[kApiErrorPieceSize];
  FormatText(api, sizeof api, "API = %s, ", apiName);
  FormatText(error, sizeof error, "error code = %d, ", code);
  FormatText(message, sizeof message, "message = %s", ErrorMessage(code).c_str());
  char line[kApiErrorLineSize];
  FormatText(line, sizeof line, "%s%s%s", api, error, message);
  ServiceLog(line);
  ReportErrorEvent(line);
  stopEvent.Signal();
  StopAllListeners();
}

void Report(ServiceState state, std::uint32_t exitCode, std::uint32_t checkPoint, std::uint32_t waitHint) {
  if (ReportServiceStatus(state, exitCode, checkPoint, waitHint) != 0) ReportApiError("SetServiceStatus");
}

// A new configuration (the logs opened anew with it), or, when it serves
// nothing, the running one with its logs reopened.
void ReloadService() {
  Report(ServiceState::Reloading, 0, 0, 0);
  if (ReloadConfiguration()) {
    ServiceLog("Configuration reloaded\n");
  } else {
    ReopenLogs();
    ServiceLog("Configuration kept: the new one serves nothing (the console lines say why)\n");
  }
  Report(ServiceState::Running, 0, 0, 0);
}

void ServiceCtrlHandler(std::uint32_t control) {
  if (stopRequested.load() == 0 && ChangesAllowed()) {
    if (control == kServiceControlParamChange) {
      ReloadService();
      return;
    }
    if (control == kServiceControlReopenLogs) {
      ReopenLogs();
      ServiceLog("Log files reopened\n");
      return;
    }
  }
  const bool stop = control == kServiceControlStop || control == kServiceControlShutdown;
  // The service manager gives up on a stop whose check point stays put for
  // longer than the wait hint: 0 would leave no time at all.
  Report(stop ? ServiceState::StopPending : ServiceState::Running, 0, 0, stop ? kStopWaitHintMs : 0);
  if (stop) {
    stopEvent.Signal();
    StopAllListeners();
  }
}

// Set before the final report; main ends the process with it.
std::atomic<int> exitStatus{kExitStopped};

// The final report of a start that serves nothing: the service log says why,
// the service manager gets the status text and the exit code.
void ReportFailure(int status, const std::string& reason) {
  exitStatus.store(status);
  ServiceLog(reason + "\n");
  ReportErrorEvent(reason);
  ServiceLog("SetTheServiceStatus, SERVICE_STOPPED\n");
  ReportServiceFailure(static_cast<std::uint32_t>(status), reason.c_str());
}

bool AnyEndpointOpen() {
  for (const ServerBlock& block : serverConfig.serverBlocks) {
    if (block.socket.IsOpen()) return true;
  }
  return false;
}

// The endpoints of the blocks, for a report that none of them serves.
std::string NoEndpointReason(const char* what) {
  std::string reason = what;
  const char* separator = ": ";
  for (const ServerBlock& block : serverConfig.serverBlocks) {
    reason += separator + block.address + ":" + std::to_string(block.port);
    separator = ", ";
  }
  return reason + " (the console lines say why)";
}

void ServiceMain() {
  if (!ServiceOutputIsKept()) SendConsoleTo(ServiceConsole);
  std::string nothingToServe;
  if (ParseConfigFile(kConfigFileName, serverConfig, StartupChecks::Run, &nothingToServe) == -1 ||
      !nothingToServe.empty()) {
    ReportFailure(kExitNothingToServe, nothingToServe);
    return;
  }
  LoadMimeTypes(serverConfig.typesConfig.c_str());
  LoadFilters();
  LoadTlsContexts();
  if (SocketStartup() != 0) ReportApiError("WSAStartup Error");
  if (InitThreadPool(serverConfig.minThreadPoolSize) != 1) ReportApiError("InitThreadPool");
  // Every block has tried its endpoint when this returns.
  StartListenerThreads();
  if (stopRequested.load() == 0 && !AnyEndpointOpen()) {
    WaitForListenerThreads(-1);  // each has ended or is ending: it has nothing to accept on
    SocketCleanup();
    ReportFailure(kExitNoEndpoint, NoEndpointReason("No endpoint could be opened"));
    return;
  }

  AllowChanges();  // before the manager hears of it: a reload may follow at once
  Report(ServiceState::Running, 0, 0, 0);
  ServiceLog("SetTheServiceStatus, SERVICE_RUNNING\n");

  // Listeners that all end with no stop asked for leave nothing served.
  bool listenersLost = false;
  while (!stopEvent.WaitFor(kWaitSliceMs)) {
    if (stopRequested.load() == 0 && WaitForListenerThreads(0)) {
      listenersLost = true;
      break;
    }
  }
  std::uint32_t checkPoint = 1;
  for (; !listenersLost && !WaitForListenerThreads(kWaitSliceMs); ++checkPoint) {
    Report(ServiceState::StopPending, 0, checkPoint, kStopWaitHintMs);
  }
  EndChildProcesses();
  // The workers end and write the log lines they hold back; then their
  // threads are let run out before the process ends. Each of the two waits
  // takes up to kStopWaitHintMs, so its report promises a slice more.
  constexpr std::uint32_t kLongWaitHintMs = kStopWaitHintMs + kWaitSliceMs;
  Report(ServiceState::StopPending, 0, checkPoint++, kLongWaitHintMs);
  const bool workersEnded = StopWorkerPool(static_cast<int>(kStopWaitHintMs));
  Report(ServiceState::StopPending, 0, checkPoint++, kLongWaitHintMs);
  if (workersEnded) WaitForStartedThreads(static_cast<int>(kStopWaitHintMs));
  SocketCleanup();
  if (listenersLost) {
    ReportFailure(kExitNoEndpoint, NoEndpointReason("No endpoint is serving any more"));
    return;
  }
  ServiceLog("SetTheServiceStatus, SERVICE_STOPPED\n");
  Report(ServiceState::Stopped, 0, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string programPath = ProgramPath(argv[0]);
  if (HandleInformationOption(argc, argv, Program::Service, programPath.substr(0, programPath.rfind('/') + 1))) {
    return 0;
  }
  PrepareProcessSignals();
  UseJournalLineEnds();
  if (SetWorkingDirectory(programPath) != 0) {
    ServiceLog("The program directory is too long for the server root\n");
    std::_Exit(kExitStopped);
  }
  if (WantsConfigurationTest(argc, argv)) std::_Exit(TestConfiguration());
  ServiceLog(serverConfig.serverRoot);
  ServiceLog("Entered service code\n");
  const int error = StartServiceDispatcher(ServiceMain, ServiceCtrlHandler);
  if (error == 0) {
    ServiceLog("StartServiceCtrlDispatcher returned!\n");
  } else {
    char line[128];
    FormatText(line, sizeof line, "Error code for StartServiceCtrlDispatcher: %u.\n",
               static_cast<unsigned>(error));
    ServiceLog(line);
    if (error == kErrorNotUnderServiceManager) {
      ErrorWrite("halbeksvc runs under the service manager (see halbek.service); "
                 "to run the server from a terminal, start the console program halbek.");
    }
  }
  std::_Exit(exitStatus.load());
}

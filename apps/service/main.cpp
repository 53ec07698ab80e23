// halbeksvc: the service program, started and stopped by the service manager.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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
#include "runtime/listener.h"
#include "runtime/pool.h"
#include "runtime/reload.h"
#include "tls/library.h"
#include "tls/tls.h"

namespace {

using namespace halbek;

constexpr char kServiceLogName[] = "HalbekServiceLog.txt";
// An installation with a logs folder beside the program (as the Windows
// installer makes it, the one folder the service may write to) keeps the
// service log there.
constexpr char kLogsFolder[] = "logs/";
// Exit statuses, also the service's own exit codes of a failure report. The
// unit counts only kExitStopped as success, and does not restart after
// kExitNothingToServe, which a restart cannot mend.
constexpr int kExitStopped = 1;        // an orderly stop, and a start from a prompt
constexpr int kExitNoEndpoint = 2;     // no endpoint could be opened, or none is left
constexpr int kExitNothingToServe = 3; // the configuration is unreadable or holds no server block
constexpr int kWaitSliceMs = 1000;
constexpr std::uint32_t kStopWaitHintMs = 3000;
// The start reports a check point this often, each promising the next within its hint.
constexpr int kStartReportMs = 1000;
constexpr std::uint32_t kStartWaitHintMs = 3000;
// How long the start waits for a port that its previous run left taken,
// when Timeout sets no limit.
constexpr int kLongestPortWaitMs = 300000;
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

// Set once, before any thread but main's runs.
std::string serviceLogPath = kServiceLogName;

// One entry of the service log, opened and closed for it.
void ServiceLog(const std::string& text) { AppendTextLine(serviceLogPath.c_str(), text + "\n"); }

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
    if (IsErrorLine(line)) {
      ReportServiceEvent(line.starts_with("Warning") ? ServiceEvent::Warning : ServiceEvent::Error, line);
    }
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
  ReportServiceEvent(ServiceEvent::SystemCallFailed, line);
  stopEvent.Signal();
  StopAllListeners();
}

void Report(ServiceState state, std::uint32_t exitCode, std::uint32_t checkPoint, std::uint32_t waitHint) {
  if (ReportServiceStatus(state, exitCode, checkPoint, waitHint) != 0) ReportApiError("SetServiceStatus");
}

// Whether the service has reported Running and no stop has begun: what an
// interrogation reports again.
std::atomic<bool> serving{false};

// Reloads and log reopenings run on a thread of their own, one after the
// other, so that the control handler returns at once: a configuration on a
// slow share could otherwise keep the service manager waiting past its limit.
// The stop sweep waits for the one under way (HoldOff), and none starts after.
class Maintenance {
 public:
  void Start() { thread_ = std::thread([this] { Run(); }); }
  // Asks for a reload (parameter change) or a log reopening; never waits.
  void Request(std::uint32_t control) {
    std::lock_guard lock(mutex_);
    if (control == kServiceControlParamChange) reload_ = true;
    if (control == kServiceControlReopenLogs) reopen_ = true;
    wake_.notify_all();
  }
  // Lets no further request start and waits up to waitMs for the one under
  // way: true when none is under way any more.
  bool HoldOff(int waitMs) {
    std::unique_lock lock(mutex_);
    heldOff_ = true;
    return wake_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !busy_; });
  }
  // Ends the thread once the request under way is done.
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      finish_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    for (;;) {
      bool reload = false;
      bool reopen = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return finish_ || heldOff_ || reload_ || reopen_; });
        if (finish_ || heldOff_) return;
        reload = std::exchange(reload_, false);
        reopen = std::exchange(reopen_, false) && !reload;  // a reload reopens them too
        busy_ = true;
      }
      if (stopRequested.load() == 0) {
        if (reload) Reload();
        if (reopen) {
          ReopenLogs();
          ServiceLog("Log files reopened\n");
          ReportServiceEvent(ServiceEvent::LogsReopened, "");
        }
      }
      std::lock_guard lock(mutex_);
      busy_ = false;
      wake_.notify_all();
    }
  }

  // A new configuration (the logs opened anew with it), or, when it serves
  // nothing, the running one with its logs reopened.
  static void Reload() {
    Report(ServiceState::Reloading, 0, 0, 0);
    if (ReloadConfiguration()) {
      ServiceLog("Configuration reloaded\n");
      ReportServiceEvent(ServiceEvent::Reloaded, "the new configuration serves");
    } else {
      ReopenLogs();
      ServiceLog("Configuration kept: the new one serves nothing (the console lines say why)\n");
      ReportServiceEvent(ServiceEvent::Warning, "Configuration kept: the new one serves nothing");
    }
    if (stopRequested.load() == 0) Report(ServiceState::Running, 0, 0, 0);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool reload_ = false;
  bool reopen_ = false;
  bool finish_ = false;
  bool heldOff_ = false;  // the stop: no request starts any more
  bool busy_ = false;     // a request is under way
  std::thread thread_;
};

Maintenance maintenance;

// Runs on the dispatcher's thread: starts what the control asks for and
// returns at once.
void ServiceCtrlHandler(std::uint32_t control) {
  if (control == kServiceControlParamChange || control == kServiceControlReopenLogs) {
    if (stopRequested.load() == 0 && ChangesAllowed()) maintenance.Request(control);
    return;
  }
  const bool stop = control == kServiceControlStop || control == kServiceControlShutdown ||
                    control == kServiceControlPreshutdown;
  if (!stop) {
    if (serving.load()) Report(ServiceState::Running, 0, 0, 0);
    return;
  }
  serving.store(false);
  // The service manager gives up on a stop whose check point stays put for
  // longer than the wait hint: 0 would leave no time at all. The sweep
  // itself runs in ServiceMain, after a reload under way.
  Report(ServiceState::StopPending, 0, 0, kStopWaitHintMs);
  stopRequested.store(1);
  stopEvent.Signal();
}

// Check points while the start runs (a port may take a while to come free),
// from a thread of their own until Finish.
class StartProgress {
 public:
  StartProgress() {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      for (std::uint32_t checkPoint = 1; !finished_; ++checkPoint) {
        Report(ServiceState::StartPending, 0, checkPoint, kStartWaitHintMs);
        finish_.wait_for(lock, std::chrono::milliseconds(kStartReportMs), [this] { return finished_; });
      }
    });
  }
  ~StartProgress() { Finish(); }
  // No start report follows once this returns.
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      finish_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable finish_;
  bool finished_ = false;
  std::thread thread_;
};

// Set before the final report; main ends the process with it.
std::atomic<int> exitStatus{kExitStopped};

// The final report of a start that serves nothing: the service log says why,
// the service manager gets the status text and the exit code.
void ReportFailure(int status, const std::string& reason) {
  exitStatus.store(status);
  ServiceLog(reason + "\n");
  ReportServiceEvent(ServiceEvent::StartFailed, reason);
  ServiceLog("SetTheServiceStatus, SERVICE_STOPPED\n");
  ReportServiceFailure(static_cast<std::uint32_t>(status), reason.c_str());
}

bool AnyEndpointOpen() {
  for (const ServerBlock& block : serverConfig.serverBlocks) {
    if (block.socket.IsOpen()) return true;
  }
  return false;
}

// The endpoints of the blocks ("127.0.0.1:80, [::1]:443"), all or the open ones.
std::string Endpoints(bool openOnly) {
  std::string list;
  for (const ServerBlock& block : serverConfig.serverBlocks) {
    if (openOnly && !block.socket.IsOpen()) continue;
    if (!list.empty()) list += ", ";
    list += block.address + ":" + std::to_string(block.port);
  }
  return list;
}

// For a report that none of the blocks serves.
std::string NoEndpointReason(const char* what) {
  return std::string(what) + ": " + Endpoints(false) + " (the console lines say why)";
}

void ServiceMain() {
  StartProgress progress;
  if (!ServiceOutputIsKept()) SendConsoleTo(ServiceConsole);
  std::string nothingToServe;
  if (ParseConfigFile(kConfigFileName, serverConfig, StartupChecks::Run, &nothingToServe) == -1 ||
      !nothingToServe.empty()) {
    progress.Finish();
    ReportFailure(kExitNothingToServe, nothingToServe);
    return;
  }
  LoadMimeTypes(serverConfig.typesConfig.c_str());
  LoadFilters();
  LoadTlsContexts();
  // A restart right after a stop may find its ports still taken for a while
  // where the system keeps them so (the start reports progress meanwhile).
  RetryPortsInUseAtStart(serverConfig.timeout > 0 ? serverConfig.timeout : kLongestPortWaitMs);
  if (SocketStartup() != 0) ReportApiError("WSAStartup Error");
  if (InitThreadPool(serverConfig.minThreadPoolSize) != 1) ReportApiError("InitThreadPool");
  // Every block has tried its endpoint when this returns.
  StartListenerThreads();
  if (stopRequested.load() == 0 && !AnyEndpointOpen()) {
    WaitForListenerThreads(-1);  // each has ended or is ending: it has nothing to accept on
    SocketCleanup();
    progress.Finish();
    ReportFailure(kExitNoEndpoint, NoEndpointReason("No endpoint could be opened"));
    return;
  }

  maintenance.Start();
  AllowChanges();  // before the manager hears of it: a reload may follow at once
  progress.Finish();
  serving.store(stopRequested.load() == 0);
  Report(ServiceState::Running, 0, 0, 0);
  ServiceLog("SetTheServiceStatus, SERVICE_RUNNING\n");
  ReportServiceEvent(ServiceEvent::Started, Endpoints(true));

  // Listeners that all end with no stop asked for leave nothing served.
  bool listenersLost = false;
  while (!stopEvent.WaitFor(kWaitSliceMs)) {
    if (stopRequested.load() == 0 && WaitForListenerThreads(0)) {
      listenersLost = true;
      break;
    }
  }
  serving.store(false);
  std::uint32_t checkPoint = 1;
  // The sweep waits for a reload under way, reporting progress meanwhile.
  while (!maintenance.HoldOff(kWaitSliceMs)) {
    Report(ServiceState::StopPending, 0, checkPoint++, kStopWaitHintMs);
  }
  StopAllListeners();
  maintenance.Finish();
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
  ReportServiceEvent(ServiceEvent::Stopped, "");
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
  if (InitTlsLibrary() != 0) {
    ServiceLog("The TLS library could not start\n");
    std::_Exit(kExitStopped);
  }
  if (SetWorkingDirectory(programPath) != 0) {
    ServiceLog("The program directory is too long for the server root\n");
    std::_Exit(kExitStopped);
  }
  if (WantsConfigurationTest(argc, argv)) std::_Exit(TestConfiguration());
  if (FileAttributes logs; GetFileAttributes(kLogsFolder, logs) && logs.directory) {
    serviceLogPath = std::string(kLogsFolder) + kServiceLogName;
  }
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
      ErrorWrite(std::string("halbeksvc runs under the service manager (") + ServiceSetUpHint() +
                 "); to run the server from a terminal, start the console program halbek.");
    }
  }
  std::_Exit(exitStatus.load());
}

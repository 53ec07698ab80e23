// halbeksvc: the service program, started and stopped by the service manager.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "config/config.h"
#include "config/mime_types.h"
#include "config/parser.h"
#include "filters/filters.h"
#include "platform/format.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/file.h"
#include "runtime/lifecycle.h"
#include "runtime/pool.h"

namespace {

using namespace halbek;

constexpr char kServiceLogName[] = "HalbekServiceLog.txt";
constexpr int kExitCode = 1;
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
  stopEvent.Signal();
  StopAllListeners();
}

void Report(ServiceState state, std::uint32_t exitCode, std::uint32_t checkPoint, std::uint32_t waitHint) {
  if (ReportServiceStatus(state, exitCode, checkPoint, waitHint) != 0) ReportApiError("SetServiceStatus");
}

void ServiceCtrlHandler(std::uint32_t control) {
  const bool stop = control == kServiceControlStop || control == kServiceControlShutdown;
  Report(stop ? ServiceState::StopPending : ServiceState::Running, 0, 0, 0);
  if (stop) {
    stopEvent.Signal();
    StopAllListeners();
  }
}

void ServiceMain() {
  if (ParseConfigFile("halbek.ini") == -1) {
    ServiceLog("SetTheServiceStatus, SERVICE_STOPPED\n");
    ReportServiceStatus(ServiceState::Stopped, static_cast<std::uint32_t>(LastErrorCode()), 0, 0);
    return;
  }
  LoadMimeTypes(serverConfig.typesConfig.c_str());
  LoadFilters();
  if (SocketStartup() != 0) ReportApiError("WSAStartup Error");
  if (InitThreadPool(serverConfig.minThreadPoolSize) != 1) ReportApiError("InitThreadPool");
  // A service that serves nothing stops in order rather than idling for ever.
  if (StartListenerThreads() == 0) ReportApiError("No server block to serve");

  Report(ServiceState::Running, 0, 0, 0);
  ServiceLog("SetTheServiceStatus, SERVICE_RUNNING\n");

  while (!stopEvent.WaitFor(kWaitSliceMs)) {
    if (WaitForListenerThreads(0)) {
      ReportApiError("Every listener has ended");
      break;
    }
  }
  for (std::uint32_t checkPoint = 1; !WaitForListenerThreads(kWaitSliceMs); ++checkPoint) {
    Report(ServiceState::StopPending, 0, checkPoint, kStopWaitHintMs);
  }
  SocketCleanup();
  ServiceLog("SetTheServiceStatus, SERVICE_STOPPED\n");
  Report(ServiceState::Stopped, 0, 0, 0);
}

}  // namespace

int main(int /*argc*/, char** argv) {
  PrepareProcessSignals();
  std::string programPath = ProgramPath(argv[0]);
  if (SetWorkingDirectory(programPath) != 0) {
    ServiceLog("The program directory is too long for the server root\n");
    std::_Exit(kExitCode);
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
  }
  std::_Exit(kExitCode);
}

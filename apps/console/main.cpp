// halbek: the console program. Runs until a console event (Ctrl+C, Ctrl+\,
// the terminal closing, a shutdown signal) stops it.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "config/command_line.h"
#include "config/config.h"
#include "config/mime_types.h"
#include "config/parser.h"
#include "filters/filters.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "runtime/check.h"
#include "runtime/lifecycle.h"
#include "runtime/pool.h"
#include "runtime/reload.h"
#include "tls/library.h"
#include "tls/tls.h"

namespace {

constexpr int kExitStopped = 1;
constexpr int kExitFailed = 255;
// How long the end waits for workers to finish what they are doing once their
// connections have been shut down (a CGI program may still hold one).
constexpr int kWorkerStopWaitMs = 3000;
// How long it then waits for the threads to be gone: a worker that is done,
// the reaper of a program just ended, the console event thread.
constexpr int kThreadEndWaitMs = 3000;

// How long the handler of a closing window, a log-off or a shutdown keeps
// the process alive for the workers' end: Windows ends the process as soon
// as the handler returns, and gives it 5 seconds at most.
constexpr auto kClosingWaitMs = std::chrono::milliseconds(4500);

// The handler runs on a thread of its own. The end of main waits for a
// handler under way and keeps later ones from touching the configuration
// while it is destroyed; all three outlive every thread.
std::mutex& handlerLock = *new std::mutex;
std::condition_variable& workersStopped = *new std::condition_variable;
bool ending = false;        // guarded by handlerLock
bool workersEnded = false;  // guarded by handlerLock: their log lines are written

void ConsoleCtrlHandler(halbek::ConsoleEvent event) {
  std::unique_lock lock(handlerLock);
  if (ending) return;
  halbek::ConsoleWrite("Shutting server down");
  halbek::StopAllListeners(/*printDots=*/true);
  halbek::ConsoleWrite("\r\n");
  if (event == halbek::ConsoleEvent::Close || event == halbek::ConsoleEvent::Shutdown) {
    workersStopped.wait_for(lock, kClosingWaitMs, [] { return workersEnded; });
  }
}

// SIGUSR1 reopens the logs, SIGUSR2 reloads the configuration; never during the end.
void MaintenanceHandler(halbek::MaintenanceRequest request) {
  halbek::WaitUntilChangesAllowed();  // the start-up, which allows them, is under way
  std::lock_guard lock(handlerLock);
  if (ending || halbek::stopRequested.load() != 0) return;
  if (request == halbek::MaintenanceRequest::ReopenLogs) {
    halbek::ReopenLogs();
  } else {
    halbek::ReloadConfiguration();
  }
}

// Ends at once, without running destructors: for a worker that is still
// running when the wait for it gives up.
[[noreturn]] void EndProcess(int status) { std::_Exit(status); }

}  // namespace

int main(int argc, char** argv) {
  using namespace halbek;
  std::string programPath = ProgramPath(argv[0]);
  if (HandleInformationOption(argc, argv, Program::Console, programPath.substr(0, programPath.rfind('/') + 1))) {
    return 0;
  }
  PrepareProcessSignals();
  ConsoleWrite("Halbek 4.6\r\n");
  if (InitTlsLibrary() != 0) {
    ConsoleWrite("The TLS library could not start\r\n");
    return kExitFailed;
  }

  if (SetWorkingDirectory(programPath) != 0) {
    ConsolePrintf("The program directory %s is too long for the server root\r\n", programPath.c_str());
    return kExitFailed;
  }
  if (WantsConfigurationTest(argc, argv)) return TestConfiguration();
  ParseConfigFile("halbek.ini");
  LoadMimeTypes(serverConfig.typesConfig.c_str());
  LoadFilters();
  LoadTlsContexts();

  if (const int error = SocketStartup(); error != 0) {
    ConsolePrintf("WSAStartup Error[%d]\r\n", error);
    return kExitFailed;
  }
  SetMaintenanceHandler(MaintenanceHandler);
  if (StartConsoleEventThread(ConsoleCtrlHandler) != 0) {
    ConsoleWrite("Could not install the console event handler\r\n");
    return kExitFailed;
  }
  if (InitThreadPool(serverConfig.minThreadPoolSize) != 1) {
    ConsoleWrite("Could not start the worker pool\r\n");
    EndProcess(kExitFailed);
  }
  StartListenerThreads();
  AllowChanges();
  WaitForListenerThreads(-1);
  EndChildProcesses();  // a worker relaying a program then sees its end at once
  // A thread whose work is done still runs its way out; the process must not
  // end under it.
  const bool workersStoppedInTime = StopWorkerPool(kWorkerStopWaitMs);
  {
    std::lock_guard lock(handlerLock);
    workersEnded = true;
  }
  workersStopped.notify_all();
  const bool threadsEnded = workersStoppedInTime && WaitForStartedThreads(kThreadEndWaitMs);
  SocketCleanup();
  if (!threadsEnded) EndProcess(kExitStopped);
  {
    std::lock_guard lock(handlerLock);
    ending = true;
  }
  // The ordinary end: destructors and the exit handlers (a leak check among
  // them in the sanitizer build) run with no other thread at work.
  return kExitStopped;
}

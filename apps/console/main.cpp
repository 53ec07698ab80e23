// halbek: the console program. Runs until a console event (Ctrl+C, Ctrl+\,
// the terminal closing, a shutdown signal) stops it.
#include <cstdlib>
#include <string>

#include "config/command_line.h"
#include "config/config.h"
#include "config/mime_types.h"
#include "config/parser.h"
#include "filters/filters.h"
#include "platform/console.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "runtime/lifecycle.h"
#include "runtime/pool.h"

namespace {

constexpr int kExitStopped = 1;
constexpr int kExitFailed = 255;

void ConsoleCtrlHandler(halbek::ConsoleEvent /*event*/) {
  halbek::ConsoleWrite("Shutting server down");
  halbek::StopAllListeners(/*printDots=*/true);
  halbek::ConsoleWrite("\r\n");
}

// Workers still serving are not waited for; the process ends without running
// destructors under their feet.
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

  if (SetWorkingDirectory(programPath) != 0) {
    ConsolePrintf("The program directory %s is too long for the server root\r\n", programPath.c_str());
    EndProcess(kExitFailed);
  }
  ParseConfigFile("halbek.ini");
  LoadMimeTypes(serverConfig.typesConfig.c_str());
  LoadFilters();

  if (const int error = SocketStartup(); error != 0) {
    ConsolePrintf("WSAStartup Error[%d]\r\n", error);
    EndProcess(kExitFailed);
  }
  if (StartConsoleEventThread(ConsoleCtrlHandler) != 0) {
    ConsoleWrite("Could not install the console event handler\r\n");
    EndProcess(kExitFailed);
  }
  if (InitThreadPool(serverConfig.minThreadPoolSize) != 1) {
    ConsoleWrite("Could not start the worker pool\r\n");
    EndProcess(kExitFailed);
  }
  StartListenerThreads();
  WaitForListenerThreads(-1);
  SocketCleanup();
  EndProcess(kExitStopped);
}

#include "platform/service.h"

#include "platform/win32/wide.h"

namespace halbek {

namespace {

void (*gServiceMain)() = nullptr;
void (*gControlHandler)(std::uint32_t) = nullptr;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;

// Runs on the dispatcher's thread.
void WINAPI ControlThunk(DWORD control) { gControlHandler(control); }

// Runs on a thread the dispatcher starts; the first argument is the service's name.
void WINAPI ServiceMainThunk(DWORD argumentCount, LPSTR* arguments) {
  char empty[] = "";
  gStatusHandle = ::RegisterServiceCtrlHandlerA(argumentCount > 0 ? arguments[0] : empty, ControlThunk);
  gServiceMain();
}

}  // namespace

int StartServiceDispatcher(void (*serviceMain)(), void (*controlHandler)(std::uint32_t control)) {
  if (serviceMain == nullptr || controlHandler == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  gServiceMain = serviceMain;
  gControlHandler = controlHandler;
  char name[] = "";  // a service of its own process: the name is not looked at
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMainThunk}, {nullptr, nullptr}};
  // Returns when the service has reported that it stopped; fails at once
  // (1063) when the program was started from a prompt.
  if (!::StartServiceCtrlDispatcherA(table)) return LastError();
  return 0;
}

int ReportServiceStatus(ServiceState state, std::uint32_t exitCode, std::uint32_t checkPoint,
                        std::uint32_t waitHintMs) {
  if (gStatusHandle == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (state) {
    case ServiceState::Running: status.dwCurrentState = SERVICE_RUNNING; break;
    case ServiceState::StopPending: status.dwCurrentState = SERVICE_STOP_PENDING; break;
    case ServiceState::Stopped: status.dwCurrentState = SERVICE_STOPPED; break;
  }
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  status.dwWin32ExitCode = exitCode;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHintMs;
  if (!::SetServiceStatus(gStatusHandle, &status)) return LastError();
  return 0;
}

}  // namespace halbek

#include "platform/service.h"

#include <string>

#include "messages.h"  // the message table's ids, made from messages.mc
#include "platform/win32/wide.h"

namespace halbek {

namespace {

void (*gServiceMain)() = nullptr;
void (*gControlHandler)(std::uint32_t) = nullptr;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;

// Runs on the dispatcher's thread, which must be back within 30 seconds: the
// handler only starts what takes longer. The extended form is the one that
// receives the pre-shutdown control.
DWORD WINAPI ControlThunk(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;  // the manager knows the last report
  gControlHandler(control);
  return NO_ERROR;
}

// Runs on a thread the dispatcher starts; the first argument is the service's name.
void WINAPI ServiceMainThunk(DWORD argumentCount, LPSTR* arguments) {
  char empty[] = "";
  gStatusHandle =
      ::RegisterServiceCtrlHandlerExA(argumentCount > 0 ? arguments[0] : empty, ControlThunk, nullptr);
  gServiceMain();
}

// Every report: a service of its own process that takes stop, shutdown, the
// pre-shutdown and parameter changes (in its final report too); none while it
// starts, as the service manager expects.
int SendStatus(DWORD state, DWORD win32ExitCode, DWORD serviceExitCode, DWORD checkPoint, DWORD waitHint) {
  if (gStatusHandle == nullptr) return FailWith(ERROR_INVALID_HANDLE);
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_START_PENDING
                                  ? 0
                                  : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE |
                                        SERVICE_ACCEPT_PRESHUTDOWN;
  status.dwWin32ExitCode = win32ExitCode;
  status.dwServiceSpecificExitCode = serviceExitCode;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  if (!::SetServiceStatus(gStatusHandle, &status)) return LastError();
  return 0;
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
  DWORD current = SERVICE_STOPPED;
  switch (state) {
    case ServiceState::StartPending: current = SERVICE_START_PENDING; break;
    case ServiceState::Running:
    case ServiceState::Reloading: current = SERVICE_RUNNING; break;
    case ServiceState::StopPending: current = SERVICE_STOP_PENDING; break;
    case ServiceState::Stopped: current = SERVICE_STOPPED; break;
  }
  return SendStatus(current, exitCode, 0, checkPoint, waitHintMs);
}

int ReportServiceFailure(std::uint32_t serviceExitCode, const char* /*reason*/) {
  // The service control manager keeps an exit code but no text: the reason
  // stays in the service log, where the caller has written it.
  return SendStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, serviceExitCode, 0, 0);
}

bool ServiceOutputIsKept() { return false; }

namespace {

constexpr wchar_t kEventSourceName[] = L"halbek";
constexpr wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\halbek";

// Names the running program as the source's message file, so that the event
// viewer shows the messages of its table. An account without write access to
// the machine's registry (a virtual service account) leaves it to the
// installer.
void RegisterEventSource() {
  wchar_t program[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
    return;
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(program),
                   (length + 1) * sizeof(wchar_t));
  ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  ::RegCloseKey(key);
}

struct EventKind {
  WORD type;
  DWORD id;
};

EventKind KindOf(ServiceEvent event) {
  switch (event) {
    case ServiceEvent::Started: return {EVENTLOG_INFORMATION_TYPE, HALBEK_EVENT_STARTED};
    case ServiceEvent::Stopped: return {EVENTLOG_INFORMATION_TYPE, HALBEK_EVENT_STOPPED};
    case ServiceEvent::Reloaded: return {EVENTLOG_INFORMATION_TYPE, HALBEK_EVENT_RELOADED};
    case ServiceEvent::LogsReopened: return {EVENTLOG_INFORMATION_TYPE, HALBEK_EVENT_LOGS_REOPENED};
    case ServiceEvent::Warning: return {EVENTLOG_WARNING_TYPE, HALBEK_EVENT_WARNING};
    case ServiceEvent::Error: return {EVENTLOG_ERROR_TYPE, HALBEK_EVENT_ERROR};
    case ServiceEvent::StartFailed: return {EVENTLOG_ERROR_TYPE, HALBEK_EVENT_START_FAILED};
    case ServiceEvent::SystemCallFailed: return {EVENTLOG_ERROR_TYPE, HALBEK_EVENT_SYSTEM_CALL_FAILED};
  }
  return {EVENTLOG_ERROR_TYPE, HALBEK_EVENT_ERROR};
}

}  // namespace

void ReportServiceEvent(ServiceEvent event, std::string_view text) {
  static const bool registered = (RegisterEventSource(), true);
  (void)registered;
  const DWORD saved = ::GetLastError();
  const HANDLE source = ::RegisterEventSourceW(nullptr, kEventSourceName);
  if (source != nullptr) {
    const EventKind kind = KindOf(event);
    const std::wstring wide = Widen(text);
    const wchar_t* strings[] = {wide.c_str()};
    ::ReportEventW(source, kind.type, 0, kind.id, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(source);
  }
  ::SetLastError(saved);
}

const char* ServiceSetUpHint() { return "install.ps1 sets it up, see README-Windows.txt"; }

}  // namespace halbek

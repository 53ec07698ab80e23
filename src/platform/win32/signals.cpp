#include "platform/signals.h"

#include "platform/win32/started_threads.h"
#include "platform/win32/wide.h"

namespace halbek {

namespace {

void (*gConsoleHandler)(ConsoleEvent) = nullptr;

// A log-off event reaches every console program, whoever logs off. It ends
// the server only when the server runs in an interactive session, where the
// user logging off is its own (that session ends with them). Started in the
// services' session (session 0: a service wrapper, a task that runs whether a
// user is logged on or not) or on a window station no one sees, it is someone
// else's log-off.
bool InInteractiveSession() {
  DWORD session = 0;
  if (::ProcessIdToSessionId(::GetCurrentProcessId(), &session) && session == 0) return false;
  // The window calls live in a library the server otherwise never loads (it
  // would take desktop memory in every process): looked up only now.
  const HMODULE user = ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (user == nullptr) return true;
  using GetStation = HWINSTA(WINAPI*)();
  using GetInformation = BOOL(WINAPI*)(HANDLE, int, void*, DWORD, DWORD*);
  const auto getStation = reinterpret_cast<GetStation>(
      reinterpret_cast<void*>(::GetProcAddress(user, "GetProcessWindowStation")));
  const auto getInformation = reinterpret_cast<GetInformation>(
      reinterpret_cast<void*>(::GetProcAddress(user, "GetUserObjectInformationW")));
  USEROBJECTFLAGS flags{};
  const HWINSTA station = getStation != nullptr ? getStation() : nullptr;
  const bool hidden = station != nullptr && getInformation != nullptr &&
                      getInformation(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
                      (flags.dwFlags & WSF_VISIBLE) == 0;
  return !hidden;  // user32 stays loaded: the process is ending or goes on as it was
}

// Runs on a thread the system starts for each console event.
BOOL WINAPI ConsoleCtrlRoutine(DWORD kind) {
  // Handled, and nothing more: the system then leaves the process running.
  if (kind == CTRL_LOGOFF_EVENT && !InInteractiveSession()) return TRUE;
  // The program's end waits for this thread to be gone, not only for the handler.
  HANDLE self = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, SYNCHRONIZE,
                        FALSE, 0)) {
    AdoptThreadHandle(self);
  }
  ConsoleEvent event;
  switch (kind) {
    case CTRL_C_EVENT: event = ConsoleEvent::Interrupt; break;
    case CTRL_BREAK_EVENT: event = ConsoleEvent::Break; break;
    case CTRL_CLOSE_EVENT: event = ConsoleEvent::Close; break;
    default: event = ConsoleEvent::Shutdown; break;  // the user's own log-off, system shutdown
  }
  if (gConsoleHandler != nullptr) gConsoleHandler(event);
  return TRUE;
}

}  // namespace

void PrepareProcessSignals() {
  // No system dialog may wait for a click: a missing disk, a library that
  // cannot be found or a crash is reported as a failed call instead. CGI
  // children inherit this.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

void SetMaintenanceHandler(void (*)(MaintenanceRequest)) {}

int StartConsoleEventThread(void (*handler)(ConsoleEvent event)) {
  if (handler == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  gConsoleHandler = handler;
  // A parent may have started us with Ctrl+C ignored (a new process group).
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!::SetConsoleCtrlHandler(ConsoleCtrlRoutine, TRUE)) return LastError();
  return 0;
}

}  // namespace halbek

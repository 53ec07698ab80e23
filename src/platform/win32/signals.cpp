#include "platform/signals.h"

#include "platform/win32/started_threads.h"
#include "platform/win32/wide.h"

namespace halbek {

namespace {

void (*gConsoleHandler)(ConsoleEvent) = nullptr;

// Runs on a thread the system starts for each console event.
BOOL WINAPI ConsoleCtrlRoutine(DWORD kind) {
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
    default: event = ConsoleEvent::Shutdown; break;  // log-off, system shutdown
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

/*
 * Blocks the console and maintenance signals in the calling thread and takes them instead with
 * sigwait on one detached thread, which turns each into a call to a registered handler. SIGINT,
 * SIGQUIT, SIGHUP and SIGTERM become ConsoleEvent values for the console handler, while SIGUSR1
 * and SIGUSR2 become maintenance requests. Threads inherit the signal mask of the thread that
 * creates them, so blocking early keeps the signals away from threads started later.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace halbek {

namespace {

// The one set used both for blocking and for sigwait, so that every blocked signal has a waiter.
sigset_t ConsoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

// A socket or log file must never become standard input, output or error.
void OccupyClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Only EBADF marks a descriptor as closed; an open one, or any other failure, is left alone.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    // open takes the lowest free number, so it is usually fd itself and needs no dup2.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void (*gConsoleHandler)(ConsoleEvent) = nullptr;
void (*gMaintenanceHandler)(MaintenanceRequest) = nullptr;

void* WaitForConsoleSignals(void*) {
  const sigset_t set = ConsoleSignals();
  for (;;) {
    int signal = 0;
    // sigwait returns an error number rather than setting errno; on failure it simply waits again.
    if (::sigwait(&set, &signal) != 0) continue;
    ConsoleEvent event;
    switch (signal) {
      case SIGINT: event = ConsoleEvent::Interrupt; break;
      case SIGQUIT: event = ConsoleEvent::Break; break;
      case SIGHUP: event = ConsoleEvent::Close; break;
      case SIGTERM: event = ConsoleEvent::Shutdown; break;
      case SIGUSR1:
      case SIGUSR2:
        if (gMaintenanceHandler != nullptr) {
          gMaintenanceHandler(signal == SIGUSR1 ? MaintenanceRequest::ReopenLogs : MaintenanceRequest::Reload);
        }
        // Maintenance signals never reach the console handler, and are dropped when no maintenance
        // handler is set.
        continue;
      default: continue;
    }
    gConsoleHandler(event);
  }
  return nullptr;
}

}  // namespace

void PrepareProcessSignals() {
  OccupyClosedStandardStreams();
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = ConsoleSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SetMaintenanceHandler(void (*handler)(MaintenanceRequest request)) { gMaintenanceHandler = handler; }

// Returns 0 or the pthread error, and EINVAL for a null handler, so the waiting thread never calls
// a null console handler.
int StartConsoleEventThread(void (*handler)(ConsoleEvent event)) {
  if (handler == nullptr) return EINVAL;
  gConsoleHandler = handler;
  // Blocked here too, so the waiting thread and the caller never take them by default.
  const sigset_t set = ConsoleSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    error = pthread_create(&thread, &attributes, WaitForConsoleSignals, nullptr);
    pthread_attr_destroy(&attributes);
  }
  return error;
}

}  // namespace halbek

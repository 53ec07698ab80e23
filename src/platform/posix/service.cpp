#include "platform/service.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/format.h"

namespace halbek {

namespace {

// How often the dispatcher looks whether the service has reported Stopped.
constexpr long kControlWaitSliceNs = 200L * 1000 * 1000;

std::atomic<bool> gServiceStopped{false};

const char* NotifySocketName() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return name != nullptr && name[0] != '\0' ? name : nullptr;
}

void* RunServiceMain(void* serviceMain) {
  reinterpret_cast<void (*)()>(serviceMain)();
  return nullptr;
}

// One datagram to the service manager's socket; 0 or error code.
int Notify(const char* message, std::size_t length) {
  const char* name = NotifySocketName();
  if (name == nullptr) return errno = kErrorNotUnderServiceManager;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t nameLength = std::strlen(name);
  if (nameLength >= sizeof address.sun_path) return errno = ENAMETOOLONG;
  std::memcpy(address.sun_path, name, nameLength);
  if (name[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  const auto addressLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nameLength + (name[0] == '@' ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno != 0 ? errno : EIO;
  ssize_t sent;
  do {
    sent = ::sendto(fd, message, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    addressLength);
  } while (sent < 0 && errno == EINTR);
  const int error = sent < 0 ? (errno != 0 ? errno : EIO) : 0;
  ::close(fd);
  if (error != 0) errno = error;
  return error;
}

}  // namespace

int StartServiceDispatcher(void (*serviceMain)(), void (*controlHandler)(std::uint32_t control)) {
  if (NotifySocketName() == nullptr) {
    // Started from a prompt: the code doubles as the last error, for the caller's log line.
    errno = kErrorNotUnderServiceManager;
    return kErrorNotUnderServiceManager;
  }
  if (serviceMain == nullptr || controlHandler == nullptr) return errno = EINVAL;
  gServiceStopped.store(false);

  // Controls come as signals; blocked everywhere, taken only here.
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGINT);
  sigaddset(&controls, SIGHUP);
  sigaddset(&controls, SIGUSR1);
  sigaddset(&controls, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &controls, nullptr);

  pthread_t serviceThread;
  const int error = pthread_create(&serviceThread, nullptr, RunServiceMain,
                                   reinterpret_cast<void*>(serviceMain));
  if (error != 0) return errno = error;

  const timespec slice{0, kControlWaitSliceNs};
  while (!gServiceStopped.load()) {
    const int signal = ::sigtimedwait(&controls, nullptr, &slice);
    if (signal == SIGTERM || signal == SIGINT) {
      controlHandler(kServiceControlStop);
    } else if (signal == SIGHUP) {
      controlHandler(kServiceControlInterrogate);
    } else if (signal == SIGUSR2) {
      controlHandler(kServiceControlParamChange);
    } else if (signal == SIGUSR1) {
      controlHandler(kServiceControlReopenLogs);
    }
  }
  ::pthread_join(serviceThread, nullptr);
  return 0;
}

int ReportServiceStatus(ServiceState state, std::uint32_t exitCode, std::uint32_t checkPoint,
                        std::uint32_t waitHintMs) {
  char message[256] = "";
  int length = 0;
  switch (state) {
    case ServiceState::StartPending:
      length = FormatText(message, sizeof message, "STATUS=Start pending, check point %u\n", checkPoint);
      if (waitHintMs != 0) {
        length += FormatText(message + length, sizeof message - length, "EXTEND_TIMEOUT_USEC=%llu\n",
                             static_cast<unsigned long long>(waitHintMs) * 1000);
      }
      break;
    case ServiceState::Running:
      length = FormatText(message, sizeof message, "READY=1\nSTATUS=Running\n");
      break;
    case ServiceState::Reloading:
    {
      // The service manager tells this reload from an earlier one by its time.
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      length = FormatText(message, sizeof message, "RELOADING=1\nSTATUS=Reloading\nMONOTONIC_USEC=%llu\n",
                          static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                              static_cast<unsigned long long>(now.tv_nsec) / 1000);
      break;
    }
    case ServiceState::StopPending:
      length = FormatText(message, sizeof message, "STOPPING=1\nSTATUS=Stop pending, check point %u\n",
                          checkPoint);
      if (waitHintMs != 0) {
        length += FormatText(message + length, sizeof message - length, "EXTEND_TIMEOUT_USEC=%llu\n",
                             static_cast<unsigned long long>(waitHintMs) * 1000);
      }
      break;
    case ServiceState::Stopped:
      length = FormatText(message, sizeof message, "STATUS=Stopped, exit code %u\n", exitCode);
      break;
  }
  const int error = Notify(message, static_cast<std::size_t>(length));
  // The dispatcher must end even when the last report could not be sent.
  if (state == ServiceState::Stopped) gServiceStopped.store(true);
  return error;
}

int ReportServiceFailure(std::uint32_t serviceExitCode, const char* reason) {
  // The exit status tells the service manager that the service failed; the
  // status text says why. A line end would end the text early.
  char message[kMaxFormattedText + 1];
  int length = FormatText(message, sizeof message, "STATUS=%s", reason != nullptr ? reason : "");
  for (int i = 0; i < length; ++i) {
    if (message[i] == '\n' || message[i] == '\r') message[i] = ' ';
  }
  (void)serviceExitCode;  // the caller's exit status carries it on this platform
  const int error = Notify(message, static_cast<std::size_t>(length));
  gServiceStopped.store(true);
  return error;
}

bool ServiceOutputIsKept() { return true; }

void ReportServiceEvent(ServiceEvent, std::string_view) {}

const char* ServiceSetUpHint() { return "see halbek.service"; }

}  // namespace halbek

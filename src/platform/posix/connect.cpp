// Connections the server makes itself (to a FastCGI responder, a socket
// pair, a loopback port for a responder it starts) and the host's own name.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/last_errno.h"
#include "platform/posix/peer_waits.h"
#include "platform/socket.h"

namespace halbek {

int PickLoopbackPort(std::uint16_t& port) {
  Socket probe;
  int error = 0;
  if (!probe.CreateTcp(&error)) return error;
  if ((error = probe.Bind("127.0.0.1", 0)) != 0) return error;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(static_cast<int>(probe.NativeHandle()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return errno;
  }
  port = ntohs(address.sin_port);
  return 0;
}

bool CreateSocketPair(Socket& first, Socket& second) {
  int fds[2];
  // Like accepted sockets, never blocking in the kernel: waits honour the time-outs.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return false;
  // Both sockets are closed first, so storing the new descriptors releases whatever they held.
  first.Close();
  second.Close();
  first.handle_.store(fds[0], std::memory_order_release);
  second.handle_.store(fds[1], std::memory_order_release);
  return true;
}

namespace {

// Starts a connect on a new non-blocking socket and waits for its outcome.
int ConnectTo(int domain, const sockaddr* address, socklen_t length, int timeoutMs, int& fdOut) {
  const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return LastErrno();
  int result = ::connect(fd, address, length);
  if (result != 0 && errno == EINPROGRESS) {
    int error = ETIMEDOUT;
    socklen_t size = sizeof error;
    // error stays ETIMEDOUT when the wait fails. Otherwise SO_ERROR gives the connect's outcome, 0
    // on success.
    if (WaitForPeer(fd, POLLOUT, timeoutMs) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      error = LastErrno();
    }
    // errno is set so that the shared failure path below reads the same value through LastErrno.
    errno = error;
    result = error == 0 ? 0 : -1;
  }
  if (result != 0) {
    const int error = LastErrno();
    ::close(fd);
    return error;
  }
  // Nagle's delay is turned off for TCP only, and a failure to do so is ignored.
  if (domain != AF_UNIX) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  fdOut = fd;
  return 0;
}

}  // namespace

int ConnectStream(Socket& socket, std::string_view address, int timeoutMs) {
  constexpr std::string_view kUnixPrefix = "unix:";
  socket.Close();
  int fd = -1;
  if (address.starts_with(kUnixPrefix)) {
    const std::string_view path = address.substr(kUnixPrefix.size());
    sockaddr_un local{};
    // An empty path is refused, and so is one that leaves no room in sun_path for the terminating
    // NUL; the zeroed struct supplies that NUL.
    if (path.empty() || path.size() >= sizeof local.sun_path) return ENAMETOOLONG;
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path, path.data(), path.size());
    const int error = ConnectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&local), sizeof local, timeoutMs, fd);
    if (error != 0) return error;
  } else {
    std::string host;
    std::string port;
    if (!SplitHostPort(address, host, port)) return EINVAL;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port must be digits: no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return EHOSTUNREACH;
    int error = EHOSTUNREACH;
    // Each resolved address is tried in order until one connects. If all fail, the last attempt's
    // error is returned.
    for (const addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
      error = ConnectTo(at->ai_family, at->ai_addr, at->ai_addrlen, timeoutMs, fd);
    }
    ::freeaddrinfo(found);
    if (fd < 0) return error;
  }
  // The descriptor is stored only after a connection succeeded; on every error path the socket
  // stays closed.
  socket.handle_.store(fd, std::memory_order_release);
  return 0;
}

// POSIX sockets need no library start-up or cleanup.
int SocketStartup() { return 0; }

void SocketCleanup() {}

int GetLocalHostName(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return EINVAL;
  if (::gethostname(buffer, size) != 0) {
    buffer[0] = '\0';
    return LastErrno();
  }
  // gethostname need not terminate a truncated name, so the last byte is forced to NUL.
  buffer[size - 1] = '\0';
  return 0;
}

int ResolveFirstIPv4(const char* hostName, std::string& dotted) {
  dotted.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = ::getaddrinfo(hostName, nullptr, &hints, &found);
  if (result != 0) {
    // Lookup failures have no errno of their own; "no such address" is closest.
    const int error = result == EAI_SYSTEM ? LastErrno() : EADDRNOTAVAIL;
    errno = error;
    return error;
  }
  char text[INET_ADDRSTRLEN] = "";
  // Only the first IPv4 result is converted to dotted text.
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  dotted = text;
  return 0;
}

}  // namespace halbek

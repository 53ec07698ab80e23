// Connections the server makes itself (to a FastCGI responder, a socket
// pair, a loopback port for a responder it starts), Winsock's start and the
// host's own name.
#include "platform/socket.h"

#include <ws2tcpip.h>

#include <cstring>

#include "platform/win32/socket_calls.h"

namespace halbek {

// Binding to port 0 lets the system choose, and getsockname reads the choice back. The probe
// closes on return, so the port is only free at that moment.
int PickLoopbackPort(std::uint16_t& port) {
  Socket probe;
  int error = 0;
  if (!probe.CreateTcp(&error)) return error;
  if ((error = probe.Bind("127.0.0.1", 0)) != 0) return error;
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(AsSocket(probe.NativeHandle()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return ::WSAGetLastError();
  }
  port = ntohs(address.sin_port);
  return 0;
}

bool CreateSocketPair(Socket& first, Socket& second) {
  // No stream socket pair here: a loopback listener connects the two ends.
  Socket listener;
  // The listener takes any free loopback port. Its backlog lets the connect below complete before
  // Accept runs.
  if (!listener.CreateTcp() || listener.Bind("127.0.0.1", 0) != 0 || listener.Listen() != 0) return false;
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(AsSocket(listener.handle_.load()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  Socket connecting;
  if (!connecting.CreateTcp() ||
      ::connect(AsSocket(connecting.handle_.load()), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return false;
  }
  std::string peer;
  std::uint32_t port = 0;
  Socket accepted;
  // Like accepted sockets, never blocking in the system: waits keep the time-outs.
  if (listener.Accept(accepted, peer, port) != 0 || !MakeNonBlocking(AsSocket(connecting.handle_.load()))) {
    return false;
  }
  first = std::move(connecting);
  second = std::move(accepted);
  return true;
}

int ConnectStream(Socket& socket, std::string_view address, int timeoutMs) {
  // Any earlier connection is dropped first, so on failure the socket is left closed.
  socket.Close();
  // No Unix sockets here: a responder listens on TCP.
  if (address.starts_with("unix:")) return FailWith(WSAEAFNOSUPPORT);
  std::string host;
  std::string port;
  if (!SplitHostPort(address, host, port)) return FailWith(WSAEINVAL);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits, so no service name is looked up. AF_UNSPEC lets a name yield both
  // IPv4 and IPv6 addresses.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return FailWith(WSAEHOSTUNREACH);
  }
  int error = WSAEHOSTUNREACH;
  SOCKET connected = INVALID_SOCKET;
  // Tries each address in the order returned until one connects. error keeps the last failure,
  // which is what the caller gets when none does.
  for (const addrinfo* at = found; at != nullptr && connected == INVALID_SOCKET; at = at->ai_next) {
    const SOCKET s = ::WSASocketW(at->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      error = LastSocketError();
      continue;
    }
    if (!MakeNonBlocking(s)) {
      error = LastSocketError();
      ::closesocket(s);
      continue;
    }
    int result = ::connect(s, at->ai_addr, static_cast<int>(at->ai_addrlen));
    // A non-blocking connect is under way. soError stays WSAETIMEDOUT when the wait for
    // writability runs out; otherwise SO_ERROR gives the outcome.
    if (result != 0 && WouldWait()) {
      int soError = WSAETIMEDOUT;
      int size = sizeof soError;
      if (WaitReady(s, POLLWRNORM, timeoutMs) &&
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &size) != 0) {
        soError = LastSocketError();
      }
      result = soError == 0 ? 0 : -1;
      // Sets the thread's last error so the LastSocketError below reports the real cause.
      if (result != 0) ::WSASetLastError(soError);
    }
    if (result != 0) {
      error = LastSocketError();
      ::closesocket(s);
      continue;
    }
    const BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    connected = s;
  }
  ::freeaddrinfo(found);
  if (connected == INVALID_SOCKET) return error;
  // The release store pairs with the acquire load in IsOpen.
  socket.handle_.store(static_cast<std::intptr_t>(connected), std::memory_order_release);
  return 0;
}

int SocketStartup() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data);  // 0 or the error code
}

void SocketCleanup() { ::WSACleanup(); }

int GetLocalHostName(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return FailWith(WSAEINVAL);
  // Clamps the length to kMaxChunk so the cast to int cannot overflow.
  if (::gethostname(buffer, static_cast<int>(size < kMaxChunk ? size : kMaxChunk)) != 0) {
    buffer[0] = '\0';
    return LastSocketError();
  }
  // Ends the text at the last byte in case gethostname filled the whole buffer without a
  // terminator.
  buffer[size - 1] = '\0';
  return 0;
}

int ResolveFirstIPv4(const char* hostName, std::string& dotted) {
  dotted.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The look-up's result codes are socket error codes here.
  const int result = ::getaddrinfo(hostName, nullptr, &hints, &found);
  // Only the first entry found is used, and an empty result leaves dotted cleared.
  if (result != 0) return FailWith(static_cast<DWORD>(result));
  DottedText(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, dotted);
  ::freeaddrinfo(found);
  return 0;
}

}  // namespace halbek

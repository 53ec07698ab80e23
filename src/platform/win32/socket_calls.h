// Small Winsock calls the socket files share (socket.cpp, connect.cpp).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32/peer_waits.h"
#include "platform/win32/wide.h"

namespace halbek {

inline constexpr std::size_t kMaxChunk = INT_MAX;  // bytes per recv call

inline SOCKET AsSocket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

inline int LastSocketError() {
  const int error = ::WSAGetLastError();
  return error != 0 ? error : FailWith(WSAEFAULT);
}

// Sockets are inheritable by default; no CGI child may hold a client connection open.
inline SOCKET NewStreamSocket(int family) {
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    // Systems without the flag: make it non-inheritable afterwards.
    s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  return s;
}

// An accept error that concerns only the connection that was taken, which
// ended before it could be: reset, aborted, timed out or no longer connected.
// Errors of the listening socket itself (closed by the stop) end the wait.
inline bool ClientGaveUp(int error) {
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAETIMEDOUT ||
         error == WSAENOTCONN;
}

// Client sockets never block in the system: a call that finds nothing to
// read or no room to send waits in WaitReady or SendPace, so that the wait
// hook runs first and the time-outs are kept here.
inline bool MakeNonBlocking(SOCKET s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

inline bool WouldWait() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

inline bool WaitReady(SOCKET s, short events, int timeoutMs) { return WaitForSocketPeer(s, events, timeoutMs); }

inline void DottedText(const in_addr& address, std::string& text) {
  char buffer[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  text = buffer;
}

}  // namespace halbek

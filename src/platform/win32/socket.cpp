#include "platform/socket.h"

#include "platform/file.h"
#include "platform/send_pace.h"
#include "platform/win32/wide.h"
// After winsock2.h (through wide.h).
#include <ws2tcpip.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/win32/peer_waits.h"
#include "platform/win32/socket_calls.h"

namespace halbek {

namespace {

static_assert(sizeof(std::intptr_t) == sizeof(SOCKET), "a socket handle fits the handle word");
static_assert(static_cast<std::intptr_t>(INVALID_SOCKET) == -1, "the closed value is the invalid socket");

constexpr std::intptr_t kClosed = -1;
// No send call hands the system more than this: a non-blocking send here may
// take a whole buffer however large into the system's own memory, and the
// pace below must count what the client took, not what the system queued.
constexpr std::size_t kSendPiece = static_cast<std::size_t>(kMinBytesPerTimeout);
constexpr std::size_t kFileChunk = kSendPiece;  // bytes read from a file per send


// Waits for room to send, in the client's pace: false when it is too slow.
bool WaitForRoom(SOCKET s, SendPace& pace, std::uint64_t sent) {
  const int waitMs = pace.NextWaitMs(sent);
  return waitMs >= 0 && WaitReady(s, POLLWRNORM, waitMs);
}

// Sends size bytes (at most kSendPiece per call), waiting in pace for room;
// the count sent, which is short of size when the client failed or was too
// slow. done is what the enclosing call had sent before, for the pace.
std::size_t SendPaced(SOCKET s, const char* buffer, std::size_t size, SendPace& pace, std::uint64_t done) {
  std::size_t sent = 0;
  while (sent < size) {
    const std::size_t left = size - sent;
    const int piece = static_cast<int>(left < kSendPiece ? left : kSendPiece);
    const int got = ::send(s, buffer + sent, piece, 0);
    if (got == SOCKET_ERROR) {
      if (!WouldWait() || !WaitForRoom(s, pace, done + sent)) return sent;
      continue;
    }
    sent += static_cast<std::size_t>(got);
    // A short count means the send buffer is full: wait for room at once.
    if (got < piece && !WaitForRoom(s, pace, done + sent)) return sent;
  }
  return sent;
}

// Copies address text into a terminated buffer; false when it does not fit.
template <std::size_t N>
bool TerminatedCopy(std::string_view text, char (&buffer)[N]) {
  if (text.size() >= N) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept
    : handle_(other.handle_.exchange(kClosed, std::memory_order_acq_rel)),
      receiveTimeoutMs_(other.receiveTimeoutMs_),
      sendTimeoutMs_(other.sendTimeoutMs_),
      followedFor_(std::exchange(other.followedFor_, 0)),
      drained_(std::exchange(other.drained_, false)),
      followedBy_(other.followedBy_.exchange(-1, std::memory_order_acq_rel)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_.store(other.handle_.exchange(kClosed, std::memory_order_acq_rel), std::memory_order_release);
    receiveTimeoutMs_ = other.receiveTimeoutMs_;
    sendTimeoutMs_ = other.sendTimeoutMs_;
    followedFor_ = std::exchange(other.followedFor_, 0);
    drained_ = std::exchange(other.drained_, false);
    followedBy_.store(other.followedBy_.exchange(-1, std::memory_order_acq_rel), std::memory_order_release);
  }
  return *this;
}

bool Socket::CreateTcp(int* error, AddressFamily family) {
  Close();
  const SOCKET s = NewStreamSocket(family == AddressFamily::kIPv6 ? AF_INET6 : AF_INET);
  if (s == INVALID_SOCKET) {
    if (error != nullptr) *error = LastSocketError();
    return false;
  }
  handle_.store(static_cast<std::intptr_t>(s), std::memory_order_release);
  return true;
}

int Socket::Bind(std::string_view address, std::uint16_t port) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed) return FailWith(WSAENOTSOCK);
  sockaddr_storage local{};
  int localLength = 0;
  if (EndpointFamily(address) == AddressFamily::kIPv6) {
    if (address.size() < 2 || address.back() != ']') return FailWith(WSAEINVAL);
    auto& local6 = reinterpret_cast<sockaddr_in6&>(local);
    local6.sin6_family = AF_INET6;
    local6.sin6_port = ::htons(port);
    char text[INET6_ADDRSTRLEN];
    if (!TerminatedCopy(address.substr(1, address.size() - 2), text) ||
        ::inet_pton(AF_INET6, text, &local6.sin6_addr) != 1) {
      return FailWith(WSAEINVAL);
    }
    // IPv4 clients belong to the "*" and dotted endpoints, never to "[::]".
    const DWORD on = 1;
    ::setsockopt(AsSocket(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    localLength = sizeof local6;
  } else {
    auto& local4 = reinterpret_cast<sockaddr_in&>(local);
    local4.sin_family = AF_INET;
    local4.sin_port = ::htons(port);
    if (address == "*") {
      local4.sin_addr.s_addr = ::htonl(INADDR_ANY);
    } else {
      char text[INET_ADDRSTRLEN];
      if (!TerminatedCopy(address, text) || ::inet_pton(AF_INET, text, &local4.sin_addr) != 1) {
        return FailWith(WSAEINVAL);
      }
    }
    localLength = sizeof local4;
  }
  // No SO_REUSEADDR: here it would let a second server take a port that is
  // already listening. A restart is not refused by connections in TIME_WAIT.
  // Exclusive use: no other program may bind a more specific address on this
  // port and take its clients.
  const DWORD exclusive = 1;
  ::setsockopt(AsSocket(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  if (::bind(AsSocket(s), reinterpret_cast<const sockaddr*>(&local), localLength) != 0) {
    return LastSocketError();
  }
  return 0;
}

bool BindErrorIsPortInUse(int error) { return error == WSAEADDRINUSE || error == WSAEINVAL; }

bool BindErrorMayClearSoon(int error) { return error == WSAEADDRINUSE; }

int Socket::Listen() {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed) return FailWith(WSAENOTSOCK);
  return ::listen(AsSocket(s), SOMAXCONN) == 0 ? 0 : LastSocketError();
}

int Socket::Accept(Socket& client, std::string& peerAddress, std::uint32_t& peerPort) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed) return FailWith(WSAENOTSOCK);
  sockaddr_storage peer{};
  int length = sizeof peer;
  SOCKET accepted;
  // Closing the listening socket from another thread ends this wait. A client
  // that reset its connection before it was taken is passed over, as on Linux.
  do {
    length = sizeof peer;
    accepted = ::accept(AsSocket(s), reinterpret_cast<sockaddr*>(&peer), &length);
  } while (accepted == INVALID_SOCKET && ClientGaveUp(::WSAGetLastError()));
  if (accepted == INVALID_SOCKET) return WouldWait() ? kNoClientWaiting : LastSocketError();
  ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  if (!MakeNonBlocking(accepted)) {
    const int error = LastSocketError();
    ::closesocket(accepted);
    return FailWith(static_cast<DWORD>(error));
  }
  // The last piece of a response (or a TLS handshake's last flight) never
  // waits for the client's delayed acknowledgement of the piece before.
  const BOOL noDelay = TRUE;
  ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  client.Close();
  client.handle_.store(static_cast<std::intptr_t>(accepted), std::memory_order_release);
  if (peer.ss_family == AF_INET6) {
    const auto& peer6 = reinterpret_cast<const sockaddr_in6&>(peer);
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, &peer6.sin6_addr, text, sizeof text);
    peerAddress = text;
    peerPort = ::ntohs(peer6.sin6_port);
  } else {
    const auto& peer4 = reinterpret_cast<const sockaddr_in&>(peer);
    DottedText(peer4.sin_addr, peerAddress);
    peerPort = ::ntohs(peer4.sin_port);
  }
  return 0;
}

bool Socket::SetNonBlocking(bool on) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  u_long value = on ? 1 : 0;
  return s != kClosed && ::ioctlsocket(AsSocket(s), FIONBIO, &value) == 0;
}

// Waits happen here, not in the system: the values are only kept.
void Socket::SetReceiveTimeout(int milliseconds) { receiveTimeoutMs_ = milliseconds > 0 ? milliseconds : 0; }

void Socket::SetSendTimeout(int milliseconds) { sendTimeoutMs_ = milliseconds > 0 ? milliseconds : 0; }

bool Socket::HasPendingInput() {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed) return true;  // the receive reports it
  // A look that takes nothing and never waits, whatever the socket's mode:
  // bytes, the peer's close and errors all count.
  WSAPOLLFD entry{};
  entry.fd = AsSocket(s);
  entry.events = POLLRDNORM;
  return ::WSAPoll(&entry, 1, 0) != 0;
}

long Socket::Receive(char* buffer, std::size_t size) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed) return -1;
  const int wanted = static_cast<int>(size < kMaxChunk ? size : kMaxChunk);
  for (;;) {
    const int got = ::recv(AsSocket(s), buffer, wanted, 0);
    if (got >= 0) return got;
    if (!WouldWait() || !WaitReady(AsSocket(s), POLLRDNORM, receiveTimeoutMs_)) return -1;
  }
}

long Socket::ReceivePending(char* buffer, std::size_t size) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed) return -1;
  // Client sockets never block: nothing waiting comes back as WSAEWOULDBLOCK.
  const int got = ::recv(AsSocket(s), buffer, static_cast<int>(size < kMaxChunk ? size : kMaxChunk), 0);
  return got >= 0 ? got : -1;
}

long long Socket::SendFileSome(File& file, std::uint64_t offset, std::uint64_t count) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed || !file.IsOpen()) return -1;
  // Only what the socket takes counts: the rest is read again next time.
  WSAPOLLFD entry{};
  entry.fd = AsSocket(s);
  entry.events = POLLWRNORM;
  if (::WSAPoll(&entry, 1, 0) == 0) return kWouldBlock;
  char chunk[kFileChunk];
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(file.NativeHandle()), chunk,
                  count < kFileChunk ? static_cast<DWORD>(count) : static_cast<DWORD>(kFileChunk), &got, &at)) {
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  if (got == 0) return 0;
  const int sent = ::send(AsSocket(s), chunk, static_cast<int>(got), 0);
  if (sent > 0) return sent;
  return sent == SOCKET_ERROR && WouldWait() ? kWouldBlock : -1;
}

bool Socket::WaitUntil(IoWait what, int timeoutMs) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed) return true;  // the call that follows reports it
  return WaitReady(AsSocket(s), what == IoWait::kWritable ? POLLWRNORM : POLLRDNORM, timeoutMs);
}

long Socket::SendAll(const char* buffer, std::size_t size, bool /*more*/) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed) return -1;
  SendPace pace(sendTimeoutMs_);
  return SendPaced(AsSocket(s), buffer, size, pace, 0) == size ? static_cast<long>(size) : -1;
}

long long Socket::SendFileRange(File& file, std::uint64_t offset, std::uint64_t count) {
  // ReadFile and send rather than TransmitFile: the pace applies to every
  // piece, and client editions of the system serve only two TransmitFile
  // calls at a time.
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed || !file.IsOpen()) return -1;
  const HANDLE source = reinterpret_cast<HANDLE>(file.NativeHandle());
  SendPace pace(sendTimeoutMs_);
  char chunk[kFileChunk];
  std::uint64_t done = 0;
  while (done < count) {
    const std::uint64_t position = offset + done;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const std::uint64_t left = count - done;
    DWORD got = 0;
    if (!::ReadFile(source, chunk, left < kFileChunk ? static_cast<DWORD>(left) : kFileChunk, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;  // the file ended early
    const std::size_t sent = SendPaced(AsSocket(s), chunk, got, pace, done);
    done += sent;
    // What went out before a failure still counts (for the access log).
    if (sent < got) return done > 0 ? static_cast<long long>(done) : -1;
  }
  return static_cast<long long>(done);
}

// The system sizes its send backlog itself.
void Socket::LimitUnsentBytes(int /*bytes*/) {}
long Socket::ReceiveSome(char* buffer, std::size_t size) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed) return -1;
  const int asked = static_cast<int>(size < kMaxChunk ? size : kMaxChunk);
  const int got = ::recv(AsSocket(s), buffer, asked, 0);
  if (got >= 0) {
    drained_ = got < asked;
    return got;
  }
  if (!WouldWait()) return -1;
  drained_ = true;
  return kSocketWouldWait;
}

long Socket::SendSome(const char* buffer, std::size_t size, bool /*more*/) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s == kClosed) return -1;
  const int got = ::send(AsSocket(s), buffer, static_cast<int>(size < kSendPiece ? size : kSendPiece), 0);
  if (got >= 0) return got;
  return WouldWait() ? kSocketWouldWait : -1;
}

bool Socket::WaitReadable(int timeoutMs) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  return s == kClosed || WaitReady(AsSocket(s), POLLRDNORM, timeoutMs);
}

bool Socket::WaitWritable(int timeoutMs) {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  return s == kClosed || WaitReady(AsSocket(s), POLLWRNORM, timeoutMs);
}

void Socket::ShutdownSend() {
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s != kClosed) ::shutdown(AsSocket(s), SD_SEND);
}

void Socket::ShutdownBoth() {
  // A blocked accept is not woken by this here; Close wakes it.
  const std::intptr_t s = handle_.load(std::memory_order_acquire);
  if (s != kClosed) ::shutdown(AsSocket(s), SD_BOTH);
}

void Socket::Close() {
  // Exactly once, whichever thread gets here first: the stop sweep and the
  // listener thread both close the listening socket. Closing it ends the
  // accept that its listener thread is blocked in.
  const std::intptr_t s = handle_.exchange(kClosed, std::memory_order_acq_rel);
  if (s != kClosed) ::closesocket(AsSocket(s));
}

std::intptr_t Socket::NativeHandle() const { return handle_.load(std::memory_order_acquire); }

}  // namespace halbek

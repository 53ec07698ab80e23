#include "platform/socket.h"
#include "platform/posix/last_errno.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/file.h"
#include "platform/send_pace.h"
#include "platform/posix/peer_waits.h"

namespace halbek {

// The handle word holds the descriptor in its low 32 bits and the number of
// calls using it in the bits above. Close() marks it closing (sign bit) while
// calls are under way and the last of them releases the descriptor, so a
// number is never closed while another thread may still pass it to the kernel.
namespace {

static_assert(sizeof(std::intptr_t) == 8, "the handle word needs 64 bits");

constexpr std::intptr_t kClosed = -1;
constexpr std::intptr_t kDescriptorMask = 0xFFFFFFFF;
constexpr std::intptr_t kOneUser = std::intptr_t{1} << 32;
constexpr std::intptr_t kUserMask = std::intptr_t{0x7FFFFFFF} << 32;
constexpr std::intptr_t kClosing = std::intptr_t(std::uintptr_t{1} << 63);

int DescriptorOf(std::intptr_t word) { return static_cast<int>(word & kDescriptorMask); }

// Marks one call as using the descriptor; -1 when the socket is closed.
int AcquireUse(std::atomic<std::intptr_t>& handle) {
  std::intptr_t word = handle.load(std::memory_order_acquire);
  while (word >= 0) {
    if (handle.compare_exchange_weak(word, word + kOneUser, std::memory_order_acq_rel)) {
      return DescriptorOf(word);
    }
  }
  return -1;
}

void ReleaseUse(std::atomic<std::intptr_t>& handle) {
  std::intptr_t word = handle.load(std::memory_order_acquire);
  for (;;) {
    std::intptr_t next = word - kOneUser;
    const bool last = next < 0 && (next & kUserMask) == 0;
    if (last) next = kClosed;
    if (handle.compare_exchange_weak(word, next, std::memory_order_acq_rel)) {
      if (last) ::close(DescriptorOf(word));
      return;
    }
  }
}

// Holds a use of the descriptor for one call.
class Use {
 public:
  explicit Use(std::atomic<std::intptr_t>& handle) : handle_(handle), fd_(AcquireUse(handle)) {}
  ~Use() {
    if (fd_ >= 0) ReleaseUse(handle_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  int fd() const { return fd_; }

 private:
  std::atomic<std::intptr_t>& handle_;
  int fd_;
};

bool WouldWait() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Client sockets never block in the kernel: a call that finds nothing to read
// or no room to send waits in WaitForPeer, up to the time-out (0: no limit).
bool WaitReady(int fd, short events, int timeoutMs) { return WaitForPeer(fd, events, timeoutMs); }

// Waits for room to send, in the client's pace: false when it is too slow.
bool WaitForRoom(int fd, SendPace& pace, std::uint64_t sent) {
  const int waitMs = pace.NextWaitMs(sent);
  return waitMs >= 0 && WaitReady(fd, POLLOUT, waitMs);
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
    handle_.store(other.handle_.exchange(kClosed, std::memory_order_acq_rel),
                  std::memory_order_release);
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
  const int domain = family == AddressFamily::kIPv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error != nullptr) *error = LastErrno();
    return false;
  }
  handle_.store(fd, std::memory_order_release);
  return true;
}

int Socket::Bind(std::string_view address, std::uint16_t port) {
  Use use(handle_);
  if (use.fd() < 0) return EBADF;
  sockaddr_storage local{};
  socklen_t localLength = 0;
  const int on = 1;
  if (EndpointFamily(address) == AddressFamily::kIPv6) {
    if (address.size() < 2 || address.back() != ']') return errno = EINVAL;
    address = address.substr(1, address.size() - 2);
    auto& local6 = reinterpret_cast<sockaddr_in6&>(local);
    local6.sin6_family = AF_INET6;
    local6.sin6_port = htons(port);
    char text[INET6_ADDRSTRLEN];
    if (address.size() >= sizeof text) return errno = EINVAL;
    std::memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    if (::inet_pton(AF_INET6, text, &local6.sin6_addr) != 1) return errno = EINVAL;
    // IPv4 clients belong to the "*" and dotted endpoints, never to "[::]".
    ::setsockopt(use.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    localLength = sizeof local6;
  } else {
    auto& local4 = reinterpret_cast<sockaddr_in&>(local);
    local4.sin_family = AF_INET;
    local4.sin_port = htons(port);
    if (address == "*") {
      local4.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
      char text[INET_ADDRSTRLEN];
      if (address.size() >= sizeof text) return errno = EINVAL;
      std::memcpy(text, address.data(), address.size());
      text[address.size()] = '\0';
      if (::inet_pton(AF_INET, text, &local4.sin_addr) != 1) return errno = EINVAL;
    }
    localLength = sizeof local4;
  }
  // A restart must not be refused by connections still in TIME_WAIT.
  ::setsockopt(use.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(use.fd(), reinterpret_cast<const sockaddr*>(&local), localLength) != 0) {
    return LastErrno();
  }
  return 0;
}

bool BindErrorIsPortInUse(int error) { return error == EADDRINUSE || error == EINVAL; }

bool BindErrorMayClearSoon(int) { return false; }

int Socket::Listen() {
  Use use(handle_);
  if (use.fd() < 0) return EBADF;
  // Accepted clients inherit it: the last piece of a response (or a TLS
  // handshake's last flight) never waits for the client's delayed
  // acknowledgement of the piece before.
  const int on = 1;
  ::setsockopt(use.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return ::listen(use.fd(), SOMAXCONN) == 0 ? 0 : LastErrno();
}

int Socket::Accept(Socket& client, std::string& peerAddress, std::uint32_t& peerPort) {
  Use use(handle_);
  if (use.fd() < 0) return errno = EBADF;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd;
  // A client that gave up before it was taken leaves only its failure here.
  do {
    length = sizeof peer;
    fd = ::accept4(use.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
  if (fd < 0) return WouldWait() ? kNoClientWaiting : LastErrno();
  client.Close();
  client.handle_.store(fd, std::memory_order_release);
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET6) {
    const auto& peer6 = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &peer6.sin6_addr, text, sizeof text);
    peerPort = ntohs(peer6.sin6_port);
  } else {
    const auto& peer4 = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &peer4.sin_addr, text, sizeof text);
    peerPort = ntohs(peer4.sin_port);
  }
  peerAddress = text;
  return 0;
}

bool Socket::SetNonBlocking(bool on) {
  Use use(handle_);
  int value = on ? 1 : 0;
  return use.fd() >= 0 && ::ioctl(use.fd(), FIONBIO, &value) == 0;
}

void Socket::SetReceiveTimeout(int milliseconds) { receiveTimeoutMs_ = milliseconds; }

// Sends wait in SendPace: the value is only kept.
void Socket::SetSendTimeout(int milliseconds) { sendTimeoutMs_ = milliseconds > 0 ? milliseconds : 0; }

bool Socket::HasPendingInput() {
  Use use(handle_);
  if (use.fd() < 0) return true;  // the receive reports it
  char byte;
  for (;;) {
    const ssize_t got = ::recv(use.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0) return true;
    if (errno != EINTR) return !WouldWait();
  }
}

long Socket::Receive(char* buffer, std::size_t size) {
  Use use(handle_);
  ForgetFileLooks();
  if (use.fd() < 0) return -1;
  for (;;) {
    const ssize_t got = ::recv(use.fd(), buffer, size, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    if (!WouldWait() || !WaitReady(use.fd(), POLLIN, receiveTimeoutMs_)) return -1;
  }
}

long Socket::ReceivePending(char* buffer, std::size_t size) {
  Use use(handle_);
  ForgetFileLooks();
  if (use.fd() < 0) return -1;
  for (;;) {
    const ssize_t got = ::recv(use.fd(), buffer, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

long long Socket::SendFileSome(File& file, std::uint64_t offset, std::uint64_t count) {
  constexpr std::uint64_t kMaxChunk = std::uint64_t{1} << 30;  // what one sendfile moves at most
  Use use(handle_);
  if (use.fd() < 0 || !file.IsOpen()) return -1;
  off_t position = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t sent = ::sendfile(use.fd(), static_cast<int>(file.NativeHandle()), &position,
                                    static_cast<std::size_t>(count < kMaxChunk ? count : kMaxChunk));
    if (sent >= 0) return sent;
    if (errno != EINTR) return WouldWait() ? kWouldBlock : -1;
  }
}

bool Socket::WaitUntil(IoWait what, int timeoutMs) {
  Use use(handle_);
  if (use.fd() < 0) return true;  // the call that follows reports it
  return WaitReady(use.fd(), what == IoWait::kWritable ? POLLOUT : POLLIN, timeoutMs);
}

long Socket::SendAll(const char* buffer, std::size_t size, bool more) {
  Use use(handle_);
  if (use.fd() < 0) return -1;
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  SendPace pace(sendTimeoutMs_);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t sent = ::send(use.fd(), buffer + done, size - done, flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (!WouldWait() || !WaitForRoom(use.fd(), pace, done)) return -1;
      continue;
    }
    done += static_cast<std::size_t>(sent);
    // A short count means the send buffer is full: wait for room at once.
    if (done < size && !WaitForRoom(use.fd(), pace, done)) return -1;
  }
  return static_cast<long>(size);
}

long long Socket::SendFileRange(File& file, std::uint64_t offset, std::uint64_t count) {
  // sendfile moves at most about 2 GiB per call.
  constexpr std::uint64_t kMaxChunk = std::uint64_t{1} << 30;
  Use use(handle_);
  if (use.fd() < 0 || !file.IsOpen()) return -1;
  SendPace pace(sendTimeoutMs_);
  off_t position = static_cast<off_t>(offset);
  std::uint64_t done = 0;
  bool failed = false;
  while (done < count) {
    const std::uint64_t chunk = count - done < kMaxChunk ? count - done : kMaxChunk;
    const ssize_t sent = ::sendfile(use.fd(), static_cast<int>(file.NativeHandle()), &position,
                                    static_cast<std::size_t>(chunk));
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (!WouldWait() || !WaitForRoom(use.fd(), pace, done)) {
        failed = true;
        break;
      }
      continue;
    }
    if (sent == 0) break;  // the file ended early
    done += static_cast<std::uint64_t>(sent);
    // A short count means the send buffer is full. Trying again at once would
    // only fail, after the kernel has read the next piece of the file for
    // nothing: wait for room first.
    if (done < count && static_cast<std::uint64_t>(sent) < chunk &&
        !WaitForRoom(use.fd(), pace, done)) {
      failed = true;
      break;
    }
  }
  // Bytes that went out before a failure still count, as the log must say.
  if (failed && done == 0) return -1;
  return static_cast<long long>(done);
}

void Socket::LimitUnsentBytes(int bytes) {
  Use use(handle_);
  if (use.fd() >= 0) ::setsockopt(use.fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

long Socket::ReceiveSome(char* buffer, std::size_t size) {
  Use use(handle_);
  ForgetFileLooks();  // what comes now may be newer than the last look at a file
  if (use.fd() < 0) return -1;
  for (;;) {
    const ssize_t got = ::recv(use.fd(), buffer, size, MSG_DONTWAIT);
    if (got >= 0) {
      // A stream socket's receive stops short only when the queue ran dry.
      drained_ = static_cast<std::size_t>(got) < size;
      return static_cast<long>(got);
    }
    if (errno != EINTR) {
      if (!WouldWait()) return -1;
      drained_ = true;
      return kSocketWouldWait;
    }
  }
}

long Socket::SendSome(const char* buffer, std::size_t size, bool more) {
  Use use(handle_);
  if (use.fd() < 0) return -1;
  for (;;) {
    const ssize_t sent = ::send(use.fd(), buffer, size, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (sent >= 0) return static_cast<long>(sent);
    if (errno != EINTR) return WouldWait() ? kSocketWouldWait : -1;
  }
}

bool Socket::WaitReadable(int timeoutMs) {
  Use use(handle_);
  return use.fd() < 0 || WaitReady(use.fd(), POLLIN, timeoutMs);
}

bool Socket::WaitWritable(int timeoutMs) {
  Use use(handle_);
  return use.fd() < 0 || WaitReady(use.fd(), POLLOUT, timeoutMs);
}

void Socket::ShutdownSend() {
  Use use(handle_);
  if (use.fd() >= 0) ::shutdown(use.fd(), SHUT_WR);
}

void Socket::ShutdownBoth() {
  // Also wakes a thread blocked in accept on this socket.
  Use use(handle_);
  if (use.fd() >= 0) ::shutdown(use.fd(), SHUT_RDWR);
}

void Socket::Close() {
  if (const std::intptr_t poller = followedBy_.exchange(-1, std::memory_order_acq_rel); poller >= 0) {
    const std::intptr_t fd = NativeHandle();
    if (fd >= 0) ::epoll_ctl(static_cast<int>(poller), EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
  }
  std::intptr_t word = handle_.load(std::memory_order_acquire);
  while (word >= 0) {
    const bool inUse = (word & kUserMask) != 0;
    const std::intptr_t next = inUse ? (word | kClosing) : kClosed;
    if (handle_.compare_exchange_weak(word, next, std::memory_order_acq_rel)) {
      if (!inUse) ::close(DescriptorOf(word));
      return;  // else the last call under way closes it
    }
  }
}

std::intptr_t Socket::NativeHandle() const {
  const std::intptr_t word = handle_.load(std::memory_order_acquire);
  return word >= 0 ? DescriptorOf(word) : -1;
}

}  // namespace halbek

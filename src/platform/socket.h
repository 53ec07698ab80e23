// Stream sockets for IPv4 and IPv6, with time-outs, owned by a move-only handle.
// A call that has to wait for the peer (nothing to read, no room to send)
// runs the thread's wait hook first (platform/wait_hook.h), then waits at
// most the socket's time-out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halbek {

class File;

// What Accept returns on a non-blocking listening socket without a client
// waiting; error codes are all positive.
inline constexpr int kNoClientWaiting = -1;
// What ReceiveSome and SendSome return when the call would have to wait.
inline constexpr long kSocketWouldWait = -2;

// The same, as the request path names it.
inline constexpr long kWouldBlock = kSocketWouldWait;

// What a connection that cannot go on waits for.
enum class IoWait : unsigned char { kReadable, kWritable };

enum class AddressFamily { kIPv4, kIPv6 };

// The family an endpoint address names: kIPv6 for text that begins with '['
// (an IPv6 literal in brackets, "[::1]", "[::]"), kIPv4 for anything else
// ("*" and dotted IPv4 text).
inline AddressFamily EndpointFamily(std::string_view address) {
  return !address.empty() && address.front() == '[' ? AddressFamily::kIPv6 : AddressFamily::kIPv4;
}

// A client that is slow to take a response must still take this many bytes
// for every send time-out it keeps the server waiting: a response of n bytes
// then ends within about (1 + n / kMinBytesPerTimeout) send time-outs.
inline constexpr long long kMinBytesPerTimeout = 64 * 1024;

// Whether an error of Bind means that the port is taken or that the address
// text is not an address; any other error (a port the system reserves, access
// refused, an address that is not local) deserves its code and text.
bool BindErrorIsPortInUse(int error);
// Whether an error of Bind may go away by itself within minutes: Windows
// keeps a port of exclusive use taken while connections accepted on its
// closed listening socket linger, so a restart right after a stop finds it
// taken. POSIX: never (the listening socket reuses the address).
bool BindErrorMayClearSoon(int error);

class Socket {
 public:
  Socket() = default;
  ~Socket() { Close(); }
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A new TCP stream socket of the family; false with the error in *error
  // when it cannot be created.
  bool CreateTcp(int* error = nullptr, AddressFamily family = AddressFamily::kIPv4);
  bool IsOpen() const { return handle_.load(std::memory_order_acquire) >= 0; }

  // Binds to address and port. The address is "*" (every IPv4 interface),
  // dotted IPv4 text, or an IPv6 literal in brackets ("[::1]"; "[::]" for
  // every IPv6 interface, which then takes IPv6 clients only, so "*" can hold
  // the same port). The socket must have been created with the address's
  // EndpointFamily. A restart is not refused by connections in TIME_WAIT
  // (POSIX: SO_REUSEADDR is set first), a port already listening is; text
  // that is not an address fails. 0 or error code.
  int Bind(std::string_view address, std::uint16_t port);
  int Listen();  // largest backlog the system allows; 0 or error code
  // Blocks for the next client; on a listening socket made non-blocking
  // (SetNonBlocking), takes only a client already waiting and returns
  // kNoClientWaiting when there is none. A client that gave up before it was
  // taken is passed over. On success fills peerAddress (dotted IPv4 text, or
  // IPv6 text in its usual short form without brackets, "::1") and peerPort
  // (host order) and returns 0; else the error code. The client socket never
  // blocks in the system, whatever the listening socket's mode.
  int Accept(Socket& client, std::string& peerAddress, std::uint32_t& peerPort);
  // For a listening socket: whether Accept waits for a client. false on an
  // error.
  bool SetNonBlocking(bool on);

  // Time-outs in milliseconds, each bounding one wait for the peer; 0 means
  // no limit. Setting them costs no system call where the backend does its
  // own waiting. The send time-out also sets the pace below which SendAll and
  // SendFileRange give up on a client.
  void SetReceiveTimeout(int milliseconds);
  void SetSendTimeout(int milliseconds);

  // true when a receive now would not wait: bytes, the peer's close or an
  // error are there. Takes nothing.
  bool HasPendingInput();

  // Receives up to size bytes: the count, 0 when the peer closed, -1 on an
  // error or a time-out.
  long Receive(char* buffer, std::size_t size);
  // Takes only bytes that have already arrived: the count, 0 when the peer
  // closed, -1 when nothing is waiting or on an error.
  long ReceivePending(char* buffer, std::size_t size);
  // Never waits: sends up to count bytes of file from offset, the count
  // sent (at least 1), 0 when the file ended first, kWouldBlock when there
  // is no room, -1 on an error.
  long long SendFileSome(File& file, std::uint64_t offset, std::uint64_t count);
  // Waits, after the thread's wait hook, up to timeoutMs (0: no limit) until
  // a receive (kReadable) or a send (kWritable) would not wait. false when the
  // time ran out or the stop ended every wait (EndPeerWaits); an error counts
  // as ready (the call that follows reports it).
  bool WaitUntil(IoWait what, int timeoutMs);
  // Sends every byte or fails: size on success, -1 on an error, or when, once
  // the client kept the call waiting, it took less than kMinBytesPerTimeout in
  // a span of the send time-out (nothing at all included).
  // With more, the bytes may wait to share packets with the data that follows.
  long SendAll(const char* buffer, std::size_t size, bool more = false);
  long SendAll(std::string_view text) { return SendAll(text.data(), text.size()); }
  // Sends count bytes of file from offset without copying them through user
  // space where the system can (Windows: ReadFile and send): bytes sent, short
  // at the end of the file or when the connection failed after some bytes went
  // out; -1 on an error or a client slower
  // than SendAll allows.
  long long SendFileRange(File& file, std::uint64_t offset, std::uint64_t count);

  // Bounds the bytes the system keeps queued and not yet sent: a send takes
  // no more, and the socket is not reported writable, until they fall below
  // it (bytes in flight are not counted, so fast links keep their speed).
  // Nothing where the system has no such bound.
  void LimitUnsentBytes(int bytes);
  // The time-outs as set, for layers that wait through the calls below.
  int ReceiveTimeoutMs() const { return receiveTimeoutMs_; }
  int SendTimeoutMs() const { return sendTimeoutMs_; }

  // Calls that never wait, for layers that do their own waiting (TLS):
  // the count, 0 when the peer closed (receive only), kSocketWouldWait, or -1
  // on an error. A receive that gets less than size (or nothing) found the
  // system's queue empty: the poller's Follow then needs no system call.
  long ReceiveSome(char* buffer, std::size_t size);
  // With more, the bytes may wait to share packets with what follows.
  long SendSome(const char* buffer, std::size_t size, bool more = false);
  // Waits up to timeoutMs (0: no limit) until a receive or a send would not
  // wait, after the thread's wait hook. false when the time ran out; true
  // also on an error, which the next call reports.
  bool WaitReadable(int timeoutMs);
  bool WaitWritable(int timeoutMs);

  void ShutdownSend();
  void ShutdownBoth();
  // Releases the handle exactly once, whichever thread gets here first.
  void Close();

  // The descriptor, -1 when closed: for the platform layer only (the poller).
  std::intptr_t NativeHandle() const;

 private:
  friend bool CreateSocketPair(Socket& first, Socket& second);
  friend int ConnectStream(Socket& socket, std::string_view address, int timeoutMs);
  friend class Poller;

  std::atomic<std::intptr_t> handle_{-1};
  int receiveTimeoutMs_ = 0;
  int sendTimeoutMs_ = 0;  // set by the one thread that sends
  // Kept by the one thread that serves the socket at a time, for the poller:
  // what a Follow watches it for (0: not followed), and whether a receive
  // since the last Follow found the system's queue empty.
  unsigned char followedFor_ = 0;
  bool drained_ = false;
  // The poller that follows it: Close ends the watch before the descriptor
  // goes, as a copy of the descriptor (a program being started holds one for
  // a moment) would otherwise keep the watch, and its reports, alive.
  std::atomic<std::intptr_t> followedBy_{-1};
};

// Whether ConnectStream takes "unix:" addresses on this system.
#if defined(_WIN32)
inline constexpr bool kUnixStreamSockets = false;
#else
inline constexpr bool kUnixStreamSockets = true;
#endif

// Connects socket to address: "unix:/path" (a Unix socket; not on Windows)
// or "host:port" (a name, dotted IPv4 or an IPv6 literal in brackets),
// waiting at most timeoutMs (0: no limit). The socket then never blocks in
// the system, like an accepted one. 0 or error code.
int ConnectStream(Socket& socket, std::string_view address, int timeoutMs);

// The host and port of a "host:port" address (brackets taken off an IPv6
// literal), for ConnectStream's look-up. false when there is no ':'.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

// A loopback port free at this moment, for a program that is to listen on
// it (the system picks it; another program may still take it first). 0 or
// error code.
int PickLoopbackPort(std::uint16_t& port);

// A connected pair of stream sockets (tests and local plumbing).
bool CreateSocketPair(Socket& first, Socket& second);

// Socket library start and stop (Windows Sockets 2.2; nothing to do on POSIX,
// kept so the start-up order reads the same everywhere). SocketStartup returns
// 0 or error code.
int SocketStartup();
void SocketCleanup();

// Name of this host and its first IPv4 address as dotted text. 0 or error code.
int GetLocalHostName(char* buffer, std::size_t size);
int ResolveFirstIPv4(const char* hostName, std::string& dotted);

}  // namespace halbek

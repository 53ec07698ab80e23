// How a connection's bytes travel: straight through its socket, or through a
// TLS session over it. Everything above reads and writes through a Transport
// and never needs to know which.
//
// Two sets of calls: ones that never wait (for code that waits on the socket
// itself, such as a poller: they say what the transport waits for), and the
// blocking ones the request path uses, which wait on the socket within its
// time-outs as the socket's own calls do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/socket.h"

struct ssl_st;  // the library's session type

namespace halbek {

class File;
class SendPace;

// What a call that could not go on waits for.
enum class TransportWait { kNone, kReadable, kWritable };

// What ReadSome and WriteSome return when they would have to wait.
inline constexpr long kTransportWouldWait = -2;

enum class HandshakeStep {
  kDone,         // the session is up
  kWantsReadable,
  kWantsWritable,
  kCleartext,    // the client spoke plain HTTP: nothing was sent to it
  kFailed,       // broken, refused, or out of time: the connection ends
};

class Transport {
 public:
  explicit Transport(Socket& socket) : socket_(socket) {}
  ~Transport();
  Transport(const Transport&) = delete;
  // Takes other's session; this transport stays with its own socket (a
  // connection record assigned whole moves its socket alongside).
  Transport& operator=(Transport&& other) noexcept;

  bool IsTls() const { return ssl_ != nullptr; }
  // The handshake chose HTTP/2 (ALPN "h2").
  bool NegotiatedH2() const;

  // Makes the connection speak TLS with a block's contexts; the handshake
  // must then end within timeoutMs (0: no limit). received: bytes already
  // taken from the socket, which the session reads first. false when no
  // session could be made (no contexts, out of memory).
  bool BeginTls(std::shared_ptr<TlsEndpoint> endpoint, int timeoutMs, std::string_view received = {});
  bool HandshakePending() const { return handshaking_; }
  // One step of the handshake, never waiting.
  HandshakeStep ContinueHandshake();
  // Milliseconds left for the handshake: at least 1, 0 for no limit.
  int HandshakeMsLeft() const;

  // Never waiting: the count, 0 when the peer closed (reads only),
  // kTransportWouldWait with *wants set, or -1 on an error.
  long ReadSome(char* buffer, std::size_t size, TransportWait& wants);
  long WriteSome(const char* buffer, std::size_t size, TransportWait& wants);

  // Bytes held inside the session (decrypted, or read ahead and not yet
  // decrypted), which no wait on the socket would report.
  bool HasBufferedInput() const;

  // The blocking calls, with the meaning of the socket's calls of the same
  // names (platform/socket.h).
  bool HasPendingInput() {
    return ssl_ == nullptr ? socket_.HasPendingInput() : HasBufferedInput() || socket_.HasPendingInput();
  }
  long Receive(char* buffer, std::size_t size) {
    return ssl_ == nullptr ? socket_.Receive(buffer, size) : TlsReceive(buffer, size);
  }
  long ReceivePending(char* buffer, std::size_t size);
  long SendAll(const char* buffer, std::size_t size, bool more = false) {
    return ssl_ == nullptr ? socket_.SendAll(buffer, size, more) : TlsSendAll(buffer, size);
  }
  long SendAll(std::string_view text) { return SendAll(text.data(), text.size()); }
  long long SendFileRange(File& file, std::uint64_t offset, std::uint64_t count);

  // Ends the sending direction: a TLS session first says so to the client
  // (as far as that can go without waiting).
  void ShutdownSend();

 private:
  friend struct TransportBio;

  long TlsReceive(char* buffer, std::size_t size);
  long TlsSendAll(const char* buffer, std::size_t size);
  std::size_t TlsSend(const char* buffer, std::size_t size, SendPace& pace, std::uint64_t done);
  // Sorts a failed call of the session: kTransportWouldWait (with wants), 0
  // for the peer's close, or -1.
  long Failure(int result, TransportWait& wants);

  Socket& socket_;
  ssl_st* ssl_ = nullptr;
  std::shared_ptr<TlsEndpoint> endpoint_;  // kept while the handshake may pick a host's context
  std::string received_;  // bytes taken from the socket before the session began, read first
  std::int64_t handshakeEndsMs_ = 0;       // 0: no limit
  bool handshaking_ = false;
  bool sawFirstByte_ = false;
  bool cleartext_ = false;  // the first byte was a letter: a plain HTTP request
  bool broken_ = false;     // a call failed for good: no closing alert follows
};

}  // namespace halbek

#include "tls/transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/send_pace.h"
#include "tls/endpoint.h"

namespace halbek {

namespace {

// One TLS record's worth per write: a send that has to wait then counts what
// the client took record by record, for the send pace.
constexpr std::size_t kRecordPayload = 16 * 1024;
// A file goes out through the session in pieces of this size.
constexpr std::size_t kFilePiece = 32 * 1024;
static_assert(kFilePiece % kRecordPayload == 0);

// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kHandshakeRecord = 0x16;

bool Wait(Socket& socket, TransportWait wants, int timeoutMs) {
  return wants == TransportWait::kWritable ? socket.WaitWritable(timeoutMs) : socket.WaitReadable(timeoutMs);
}

}  // namespace

// The session's bytes go through the connection's socket, never waiting: the
// transport does the waiting, or leaves it to its caller.
struct TransportBio {
  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "halbek socket");
      if (made != nullptr) {
        BIO_meth_set_read(made, Read);
        BIO_meth_set_write(made, Write);
        BIO_meth_set_ctrl(made, Control);
        BIO_meth_set_create(made, Create);
      }
      return made;
    }();
    return method;
  }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static int Read(BIO* bio, char* buffer, int size) {
    auto* transport = static_cast<Transport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    long got;
    if (std::string& received = transport->received_; !received.empty()) {
      got = static_cast<long>(std::min(received.size(), static_cast<std::size_t>(size)));
      std::memcpy(buffer, received.data(), static_cast<std::size_t>(got));
      received.erase(0, static_cast<std::size_t>(got));
    } else {
      got = transport->socket_.ReceiveSome(buffer, static_cast<std::size_t>(size));
    }
    if (got == kSocketWouldWait) {
      BIO_set_retry_read(bio);
      return -1;
    }
    if (got > 0 && !transport->sawFirstByte_) {
      transport->sawFirstByte_ = true;
      // A request line begins with a method in capitals: a client speaking
      // plain HTTP. It gets its answer in clear, not an alert.
      const auto first = static_cast<unsigned char>(buffer[0]);
      if (first != kHandshakeRecord && first >= 'A' && first <= 'Z') {
        transport->cleartext_ = true;
        return -1;
      }
    }
    return static_cast<int>(got);
  }

  static int Write(BIO* bio, const char* buffer, int size) {
    auto* transport = static_cast<Transport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (transport->cleartext_) return -1;
    const long sent = transport->socket_.SendSome(buffer, static_cast<std::size_t>(size));
    if (sent == kSocketWouldWait) {
      BIO_set_retry_write(bio);
      return -1;
    }
    return static_cast<int>(sent);
  }

  static long Control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }
};

Transport::~Transport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Transport& Transport::operator=(Transport&& other) noexcept {
  if (this == &other) return *this;
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = other.ssl_;
  other.ssl_ = nullptr;
  if (ssl_ != nullptr) BIO_set_data(SSL_get_rbio(ssl_), this);
  endpoint_ = std::move(other.endpoint_);
  received_ = std::move(other.received_);
  handshakeEndsMs_ = other.handshakeEndsMs_;
  handshaking_ = other.handshaking_;
  sawFirstByte_ = other.sawFirstByte_;
  cleartext_ = other.cleartext_;
  broken_ = other.broken_;
  other.handshaking_ = false;
  return *this;
}

bool Transport::BeginTls(std::shared_ptr<TlsEndpoint> endpoint, int timeoutMs, std::string_view received) {
  BIO_METHOD* method = TransportBio::Method();
  if (!endpoint || method == nullptr) return false;
  SSL* ssl = SSL_new(endpoint->context.get());
  if (ssl == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl);
    return false;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  // A write that had to wait is retried from wherever the bytes then are (a
  // connection's outbox may have moved them), and a write may take part of
  // what it is given: a poller-driven send goes on from where it stopped.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ssl_ = ssl;
  endpoint_ = std::move(endpoint);
  received_.assign(received);
  handshaking_ = true;
  handshakeEndsMs_ = timeoutMs > 0 ? MonotonicMs() + timeoutMs : 0;
  return true;
}

bool Transport::NegotiatedH2() const {
  if (ssl_ == nullptr) return false;
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &protocol, &length);
  return length == 2 && protocol[0] == 'h' && protocol[1] == '2';
}

HandshakeStep Transport::ContinueHandshake() {
  if (!handshaking_) return HandshakeStep::kDone;
  if (handshakeEndsMs_ != 0 && MonotonicMs() >= handshakeEndsMs_) return HandshakeStep::kFailed;
  ERR_clear_error();
  const int result = SSL_accept(ssl_);
  if (result == 1) {
    handshaking_ = false;
    endpoint_.reset();  // the session holds the context it was given
    return HandshakeStep::kDone;
  }
  if (cleartext_) return HandshakeStep::kCleartext;
  const int error = SSL_get_error(ssl_, result);
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ: return HandshakeStep::kWantsReadable;
    case SSL_ERROR_WANT_WRITE: return HandshakeStep::kWantsWritable;
    default: return HandshakeStep::kFailed;
  }
}

int Transport::HandshakeMsLeft() const {
  if (handshakeEndsMs_ == 0) return 0;
  const std::int64_t left = handshakeEndsMs_ - MonotonicMs();
  return left > 0 ? static_cast<int>(left) : 1;
}

long Transport::Failure(int result, TransportWait& wants) {
  const int error = SSL_get_error(ssl_, result);
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ: wants = TransportWait::kReadable; return kTransportWouldWait;
    case SSL_ERROR_WANT_WRITE: wants = TransportWait::kWritable; return kTransportWouldWait;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default:
      broken_ = true;
      return -1;
  }
}

long Transport::ReadSome(char* buffer, std::size_t size, TransportWait& wants) {
  wants = TransportWait::kNone;
  if (ssl_ == nullptr) {
    const long got = socket_.ReceiveSome(buffer, size);
    if (got != kSocketWouldWait) return got;
    wants = TransportWait::kReadable;
    return kTransportWouldWait;
  }
  ERR_clear_error();
  std::size_t got = 0;
  if (SSL_read_ex(ssl_, buffer, size, &got) == 1) return static_cast<long>(got);
  return Failure(0, wants);
}

long Transport::WriteSome(const char* buffer, std::size_t size, TransportWait& wants) {
  wants = TransportWait::kNone;
  if (ssl_ == nullptr) {
    const long sent = socket_.SendSome(buffer, size);
    if (sent != kSocketWouldWait) return sent;
    wants = TransportWait::kWritable;
    return kTransportWouldWait;
  }
  if (size == 0) return 0;
  ERR_clear_error();
  std::size_t sent = 0;
  if (SSL_write_ex(ssl_, buffer, std::min(size, kRecordPayload), &sent) == 1) return static_cast<long>(sent);
  return Failure(0, wants);
}

bool Transport::HasBufferedInput() const {
  return ssl_ != nullptr && (!received_.empty() || SSL_has_pending(ssl_) == 1);
}

long Transport::ReceivePending(char* buffer, std::size_t size) {
  if (ssl_ == nullptr) return socket_.ReceivePending(buffer, size);
  TransportWait wants;
  const long got = ReadSome(buffer, size, wants);
  return got == kTransportWouldWait ? -1 : got;
}

long Transport::TlsReceive(char* buffer, std::size_t size) {
  for (;;) {
    TransportWait wants;
    const long got = ReadSome(buffer, size, wants);
    if (got != kTransportWouldWait) return got;
    if (!Wait(socket_, wants, socket_.ReceiveTimeoutMs())) return -1;
  }
}

// Sends size bytes in the client's pace (done: what the enclosing call sent
// before); the count sent, short when the client failed or was too slow.
std::size_t Transport::TlsSend(const char* buffer, std::size_t size, SendPace& pace, std::uint64_t done) {
  std::size_t sent = 0;
  while (sent < size) {
    TransportWait wants;
    const long count = WriteSome(buffer + sent, size - sent, wants);
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (count != kTransportWouldWait) break;
    const int waitMs = pace.NextWaitMs(done + sent);
    if (waitMs < 0 || !Wait(socket_, wants, waitMs)) break;
  }
  return sent;
}

long Transport::TlsSendAll(const char* buffer, std::size_t size) {
  SendPace pace(socket_.SendTimeoutMs());
  return TlsSend(buffer, size, pace, 0) == size ? static_cast<long>(size) : -1;
}

long long Transport::SendFileRange(File& file, std::uint64_t offset, std::uint64_t count) {
  if (ssl_ == nullptr) return socket_.SendFileRange(file, offset, count);
  if (!file.IsOpen()) return -1;
  SendPace pace(socket_.SendTimeoutMs());
  char piece[kFilePiece];
  std::uint64_t done = 0;
  while (done < count) {
    const std::uint64_t left = count - done;
    const long got = file.ReadAt(piece, left < kFilePiece ? static_cast<std::size_t>(left) : kFilePiece, offset + done);
    if (got < 0) return done > 0 ? static_cast<long long>(done) : -1;
    if (got == 0) break;  // the file ended early
    const std::size_t sent = TlsSend(piece, static_cast<std::size_t>(got), pace, done);
    done += sent;
    // What went out before a failure still counts (for the access log).
    if (sent < static_cast<std::size_t>(got)) return done > 0 ? static_cast<long long>(done) : -1;
  }
  return static_cast<long long>(done);
}

void Transport::ShutdownSend() {
  if (ssl_ != nullptr && !handshaking_ && !broken_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // the close_notify goes out if there is room; nobody waits for the answer
    ERR_clear_error();
  }
  socket_.ShutdownSend();
}

}  // namespace halbek

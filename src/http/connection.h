// The connection record: one per accepted client, with the request part that
// describes the request being served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "tls/transport.h"

namespace halbek {

inline constexpr char kServerName[] = "halbek/4.6";

// A deadline that never comes (a Timeout of 0).
inline constexpr std::int64_t kNoDeadline = INT64_MAX;

// MaxKeepAliveRequests below 0: no limit; such a countdown stays as it is.
inline constexpr int kUnlimitedRequests = -1;

// Method codes.
inline constexpr int kMethodGet = 1;
inline constexpr int kMethodHead = 2;
inline constexpr int kMethodPost = 3;
inline constexpr int kMethodOther = -1;

// Version packing: major in the low 16 bits, minor in the high 16 bits.
constexpr std::uint32_t MakeVersion(std::uint32_t major, std::uint32_t minor) {
  return (major & 0xFFFF) | ((minor & 0xFFFF) << 16);
}
constexpr std::uint32_t VersionMajor(std::uint32_t version) { return version & 0xFFFF; }
constexpr std::uint32_t VersionMinor(std::uint32_t version) { return version >> 16; }
// HTTP/1.1 and later: such a request must name its host.
constexpr bool IsVersionAbove10(std::uint32_t version) {
  return VersionMajor(version) >= 2 || (VersionMajor(version) == 1 && VersionMinor(version) != 0);
}

// Access-file option bits.
inline constexpr std::uint32_t ACCESS_CGI = 1;
inline constexpr std::uint32_t ACCESS_LIST = 2;
inline constexpr std::uint32_t ACCESS_INCLUDES = 4;
// "Options nocompress": answers from the directory are never compressed, for
// pages that mix secrets with what a client sent (a compressed length would
// tell an attacker about the secret).
inline constexpr std::uint32_t ACCESS_NOCOMPRESS = 8;

// What one request is: cleared after every request. Header fields point into
// the head text that ReceiveRequest returned (cut in place with NULs); null
// means the request did not carry the item.
struct Request {
  int status = 0;
  long long contentLength = 0;  // announced body length ("Content-Length:")
  bool hasContentLength = false;  // a "Content-Length:" line came
  long long bodyReceived = 0;   // body bytes held in body
  std::uint32_t accessFlags = 0;
  int method = 0;
  std::uint32_t version = 0;
  long long bytesSent = 0;  // response body bytes, for the access log
  const char* rawUri = nullptr;
  const char* accept = nullptr;
  const char* acceptEncoding = nullptr;
  const char* acceptLanguage = nullptr;
  const char* host = nullptr;
  const char* methodName = nullptr;
  const char* connectionHeader = nullptr;
  const char* contentType = nullptr;
  const char* protocol = nullptr;
  bool hasUri = false;  // uri holds the working copy of the path
  const char* ifModifiedSince = nullptr;
  const char* ifNoneMatch = nullptr;  // "If-None-Match:"
  const char* range = nullptr;    // "Range:", read only when AcceptRanges is on
  const char* ifRange = nullptr;  // "If-Range:"
  const char* userAgent = nullptr;
  const char* referer = nullptr;
  const char* cookie = nullptr;
  const char* queryString = nullptr;
  const char* authorization = nullptr;
  const char* transferEncoding = nullptr;  // "Transfer-Encoding:" value; only chunked is taken
  bool chunked = false;  // the body comes in chunks (contentLength is then 0 until it is read)
  const char* expect = nullptr;            // "Expect:" value
  bool hasBody = false;  // body bytes a handler takes (POST only)
};

// The part of a response that did not fit in the socket at once: bytes, then
// a range of a file (through a TLS session the range passes through bytes, a
// piece at a time). The poller's workers send it in slices as the client
// takes it (http/send.h); the next request waits until it is out.
struct Outbox {
  bool enabled = false;       // sends may leave bytes here (the pool has a poller)
  bool queueLimited = false;  // the socket's unsent queue is bounded (once a send had to wait)
  // Bytes written at once on this connection while its queue was unbounded:
  // past kMaxQueuedUnsent the queue is bounded before the next write.
  std::uint64_t writtenUnbounded = 0;
  std::string bytes;
  std::size_t bytesFrom = 0;  // bytes before this have gone out
  File file;                  // a hold of the file the range comes from
  std::intptr_t fileSource = -1;  // the handle of the caller's file the range continues
  std::uint64_t fileOffset = 0;
  std::uint64_t fileLeft = 0;
  // The range is an unnamed file of the outbox's own: bytes that came past
  // kMaxOutboxBytes, held there rather than in memory.
  bool spilled = false;
  // The pace: the client must take kMinBytesPerTimeout in every span of the
  // send time-out, counted from the first wait.
  std::uint64_t taken = 0;
  std::uint64_t paceBase = 0;    // taken when the current span began
  std::int64_t paceSinceMs = 0;  // when it began

  bool Empty() const { return bytesFrom == bytes.size() && fileLeft == 0; }
};

// Where a connection is in its life: one stored phase, moved on by the step
// that finishes the one before.
enum class Phase : std::uint8_t {
  kProxyHeader,  // the balancer's PROXY header must come first
  kHandshake,    // the TLS handshake
  kIdle,         // between requests: no byte of the next one yet
  kHead,         // the rest of a request head
  kSkipBody,     // dropping the body the previous request did not take
  kBody,         // receiving a POST body before its handler runs
  kHandling,     // a head is whole: parse it and answer
  kSending,      // the response waits in the outbox for the client to take it
  kCgiRelay,     // a CGI program's output, relayed as the client takes it
  kHttp2,        // an HTTP/2 session: its streams are answered as their requests come
  kResponder,    // a FastCGI request: a connection to its responder, the request sent, the answer's head
  kClosing,      // nothing more: the connection ends
};

// What a connection waits for while parked, and until when. Written when it
// parks (the deadline from the connection's own configuration at that
// moment) and read back when it leaves: never recomputed.
enum class WaitKind : std::uint8_t {
  kNone,  // not parked
  kIdle,  // for a client's first byte: closed unanswered when it runs out
  kStep,  // for the rest of a step under way: a worker ends the step when it runs out
};
// What a parked connection's wait watches.
enum class WaitOn : std::uint8_t {
  kClient,     // the client's socket
  kResponder,  // the socket to a FastCGI responder (responder below)
  kWakeUp,     // nothing: it ends when woken (WakeParked) or at its end
};
struct ConnectionWait {
  WaitKind kind = WaitKind::kNone;
  IoWait what = IoWait::kReadable;
  std::int64_t endsMs = kNoDeadline;
  WaitOn on = WaitOn::kClient;
  Socket* responder = nullptr;  // with kResponder; owned by the connection's FastCGI request
};

// A CGI program's output still to be relayed (content/cgi.h); ending it ends
// the program.
struct CgiRelay;
struct CgiRelayEnd {
  void operator()(CgiRelay* relay) const;
};

// A FastCGI request waiting on its responder (content/fastcgi.h); ending it
// gives its connection to the responder back, or closes it.
struct FastCgiExchange;
struct FastCgiExchangeEnd {
  void operator()(FastCgiExchange* exchange) const;
};

// A POST body being received before its program runs (content/post.h).
struct PostBody;
struct PostBodyEnd {
  void operator()(PostBody* body) const;
};

// A stream's answer, kept for its connection's session (http/exchange.h).
struct Exchange;

// The HTTP/2 session of a connection that speaks it (runtime/http2_session.h).
struct Http2Session;
struct Http2SessionEnd {
  void operator()(Http2Session* session) const;
};

struct Connection {
  Socket socket;
  // Every byte of the client's goes through the transport: plain, or TLS
  // on a block that speaks it.
  Transport transport{socket};
  std::string remoteAddress;  // dotted IPv4 or IPv6 text ("::1"); empty when unknown
  std::uint32_t remotePort = 0;
  // Keep-alive countdown: 1 closes after this response, 0 closes now;
  // kUnlimitedRequests (MaxKeepAliveRequests negative) is never counted down.
  int requestsLeft = 0;
  std::int64_t requestsServed = 0;  // answered so far: 0 while the first is awaited
  Phase phase = Phase::kIdle;
  Request request;
  // Working copy of the path part of the target: routing may append '/' or
  // replace the last component with an index name.
  std::string uri;
  std::string body;  // body bytes (bodyReceived of them)
  // The authority of an absolute-form target ("http://host/x"): it names the
  // host in place of the Host line. Empty for any other target.
  std::string targetHost;
  // Bytes received after the current request: the start of the next one.
  // Belongs to the connection, not to one request.
  std::string pending;
  // Body bytes of a request that did not take its body, still to be read and
  // dropped before the next head.
  long long skipBytes = 0;
  // A head, or a skip, taken in steps as its bytes arrive: how far the head
  // in pending has been scanned, and when the step must be done (on the
  // pool's clock; 0: no byte of the next request yet, kNoDeadline: no limit).
  std::size_t headScanned = 0;
  std::int64_t deadlineMs = 0;
  // What the step that could not go on waits for (the step's own note; the
  // phase routine turns it into the wait it returns).
  IoWait waitFor = IoWait::kReadable;
  Outbox outbox;
  // The relay of a CGI program's output that waits, with the program, until
  // the client has taken what the outbox holds.
  std::unique_ptr<CgiRelay, CgiRelayEnd> cgiRelay;
  // The POST body being received, with the program it is for.
  std::unique_ptr<PostBody, PostBodyEnd> postBody;
  // The session of a connection that speaks HTTP/2 (phase kHttp2).
  std::unique_ptr<Http2Session, Http2SessionEnd> http2;
  // Set on the request record of an HTTP/2 stream: its answer goes here,
  // not to a socket (the record has none).
  Exchange* exchange = nullptr;
  // The FastCGI request that waits on its responder.
  std::unique_ptr<FastCgiExchange, FastCgiExchangeEnd> fastcgi;
  // The head of the request being answered, kept while its response goes
  // out (its fields point into it): the log line is written at the end.
  std::string heldHead;
  ServerBlock* server = nullptr;
  // The configuration server belongs to, held while the connection lives:
  // the one its current request started under. Null for a record made by hand.
  std::shared_ptr<ServerConfig> config;
  Connection* next = nullptr;  // link in the connection queue (and the pool's other chains)
  int receiveWaitMs = -1;      // the socket's receive time-out; -1 until set here
  // The pool's record of the connection while it waits in the poller.
  ConnectionWait parkedWait;   // kind kNone while not parked
  bool watched = false;        // known to the pool's poller
  bool reportedEarly = false;  // the poller reported it before it was parked
  // The client's socket was reported while the connection waited on its
  // responder or was served: bytes may wait unseen by the edge-triggered
  // watch, so the next wait on the client looks at the socket anew. The
  // first is the pool's (under its lock); its worker moves it to the second
  // when it begins to serve the connection.
  bool clientStirred = false;
  bool lookAnew = false;
  int timedIndex = -1;         // place among the pool's waits; -1: not there
  // A PROXY protocol header must still come first (ProxyProtocol On), whole
  // by proxyHeaderEndsMs (MonotonicMs; 0: no limit).
  bool proxyHeaderDue = false;
  std::int64_t proxyHeaderEndsMs = 0;

  // The client reached us over TLS (itself, or the connection a stream is on).
  bool IsSecure() const;

  // Every byte the connection reads or writes as it comes goes through these:
  // what has arrived, what fits now, what of a file fits now. None waits:
  // kWouldBlock then.
  // A read notes what it waits for: a TLS session may need room to send first.
  long ReadSome(char* buffer, std::size_t size) {
    TransportWait wants = TransportWait::kReadable;
    const long got = transport.ReadSome(buffer, size, wants);
    if (got == kTransportWouldWait) waitFor = wants == TransportWait::kWritable ? IoWait::kWritable : IoWait::kReadable;
    return got == kTransportWouldWait ? kWouldBlock : got;
  }
  // A write notes what it waits for too: a TLS session may need the client's
  // bytes first. A file's bytes go straight from it only without TLS.
  long WriteSome(const char* data, std::size_t size, bool more = false) {
    if (!transport.IsTls()) {
      const long sent = socket.SendSome(data, size, more);
      if (sent == kWouldBlock) waitFor = IoWait::kWritable;
      return sent;
    }
    TransportWait wants = TransportWait::kWritable;
    const long sent = transport.WriteSome(data, size, wants);
    if (sent != kTransportWouldWait) return sent;
    waitFor = wants == TransportWait::kReadable ? IoWait::kReadable : IoWait::kWritable;
    return kWouldBlock;
  }
  long long WriteFileSome(File& file, std::uint64_t offset, std::uint64_t count) {
    const long long sent = socket.SendFileSome(file, offset, count);
    if (sent == kWouldBlock) waitFor = IoWait::kWritable;
    return sent;
  }

  // Bounds each receive by milliseconds (0: no limit), setting the socket
  // only when the bound changes.
  void LimitReceiveWait(int milliseconds) {
    if (milliseconds == receiveWaitMs) return;
    socket.SetReceiveTimeout(milliseconds);
    receiveWaitMs = milliseconds;
  }

  // Clears the request part; the uri and body buffers keep their capacity
  // and pending bytes are kept for the next request.
  void ClearRequest() {
    request = Request{};
    uri.clear();
    body.clear();
    targetHost.clear();
  }
};

}  // namespace halbek

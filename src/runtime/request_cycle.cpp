// Serving a connection a worker took: the request cycle (head, parse, handle,
// access-log line), as many times as requests are there, and the end of the
// connection.
#include <new>
#include <string>

#include "config/config.h"
#include "content/cgi.h"
#include "content/post.h"
#include "content/routing.h"
#include "http/parse.h"
#include "http/proxy_receive.h"
#include "http/receive.h"
#include "http/response.h"
#include "http/secure.h"
#include "http/send.h"
#include "platform/clock.h"
#include "runtime/access_log.h"
#include "runtime/pool.h"
#include "runtime/pool_shared.h"
#include "runtime/reload.h"

namespace halbek {

namespace {

// Client bytes left unread when the connection closes are drained first:
// closing with unread data would reset the connection and could destroy the
// response on its way to the client.
inline constexpr long kDrainMaxBytes = 64 * 1024;

// A head buffer at least this large lives on the heap, so that handing it to
// a connection (HoldRequest) leaves the fields that point into it valid.
inline constexpr std::size_t kHeapHeadCapacity = 64;

// Answers a head that arrived: parse, handle (the response goes out, or
// starts to).
void AnswerRequest(Connection& connection, std::string& head) {
  if (head.capacity() < kHeapHeadCapacity) head.reserve(kHeapHeadCapacity);
  Request& request = connection.request;
  if (ParseRequest(head.data(), connection) != 1) {
    SendErrorResponse(connection);
    return;
  }
  if (connection.server != nullptr && connection.server->httpsRedirectPort != 0) {
    if (SendHttpsRedirect(connection) == -1) SendErrorResponse(connection);
    return;
  }
  int result = -1;
  switch (request.method) {
    case kMethodGet:
    case kMethodHead:
      // Bytes after a GET head may be a pipelined request we cannot tell apart.
      if (request.hasBody) connection.requestsLeft = 1;
      result = HandleGetRequest(connection);
      break;
    case kMethodPost:
      result = HandlePost(connection);
      break;
    default:
      request.status = 501;
      break;
  }
  if (result == -1) SendErrorResponse(connection);
}

// The request's end: its log line, then the record is cleared.
void FinishRequest(Connection& connection) {
  WriteAccessLog(connection);
  connection.ClearRequest();
}

void RespondToRequest(Connection& connection, std::string& head) {
  AnswerRequest(connection, head);
  FinishRequest(connection);
}

// While the response goes out, the request (its head with it) stays with the
// connection; the worker's buffer takes the connection's spare one.
void HoldRequest(Connection& connection, std::string& head) { connection.heldHead.swap(head); }

// Without a poller: one request, the worker waiting for its head. false when
// nothing usable arrived and the connection must end.
bool RunRequestCycle(Connection& connection, std::string& head, int keepAliveTimeout) {
  // The wait for every request after the first is the keep-alive time-out.
  if (connection.requestsLeft != Config().maxKeepAliveRequests) {
    connection.LimitReceiveWait(keepAliveTimeout);
  }
  if (ReceiveRequest(connection, head) != 1) return false;
  RespondToRequest(connection, head);
  return true;
}

// A fresh connection's settings, before its first bytes are read.
void BeginConnection(Connection& connection) {
  connection.LimitReceiveWait(Config().timeout);
  connection.socket.SetSendTimeout(Config().timeout);
  connection.requestsLeft = Config().maxKeepAliveRequests;
  ExpectProxyHeader(connection, Config().timeout);
  // With a poller, a response the client is slow to take waits there.
  connection.outbox.enabled = pool::poller.IsOpen();
}

// Without a poller the worker waits for each request itself.
void ServeUntilClosed(Connection& connection, std::string& head) {
  while (connection.requestsLeft != 0 &&
         (!connection.proxyHeaderDue || TakeProxyHeader(connection) == 1) &&
         RunHandshakeStep(connection, false) > 0 &&
         RunRequestCycle(connection, head, Config().keepAliveTimeout)) {
    --connection.requestsLeft;
  }
  CloseConnection(connection);
}

// Where a connection goes after a step.
enum class Next { kGoOn, kPark, kClose };

// After a response is out: the last one ends the connection; a further
// request whose bytes came with it is taken at once (the poller would never
// report them); else the connection waits in the poller for its next one.
Next AfterResponse(const Connection& connection) {
  if (connection.requestsLeft == 0) return Next::kClose;
  // Bytes held in a TLS session are never reported by the poller either.
  if (connection.pending.empty() && connection.skipBytes == 0 && !connection.transport.HasBufferedInput()) {
    return Next::kPark;
  }
  return Next::kGoOn;
}

// One slice of the response that waits in the outbox; once it is all out
// (or the client failed), the request's log line.
Next SendTheRest(Connection& connection) {
  int sent = ContinueSending(connection, MonotonicMs());
  // A CGI program's relay goes on once what it sent before is out.
  if (sent == 1 && connection.cgiRelay != nullptr) sent = ContinueCgiRelay(connection);
  if (sent == kSendWait) return Next::kPark;
  if (sent == kSendMore) {
    connection.yielded = true;  // the next slice needs no report of room
    return Next::kPark;
  }
  FinishRequest(connection);
  connection.heldHead.clear();
  return sent == 1 ? AfterResponse(connection) : Next::kClose;
}

// A connection to a ProxyProtocol block begins with its balancer's PROXY
// header, which names the client; it comes before anything else, whole
// within the header's time (each part that is missing waits in the poller).
Next PassProxyHeader(Connection& connection) {
  if (connection.requestsLeft == 0) return Next::kGoOn;  // closed unread
  const int taken = ContinueProxyHeader(connection, MonotonicMs());
  if (taken == kReceiveWait) return Next::kPark;
  if (taken != 1) return Next::kClose;
  return connection.pending.empty() ? Next::kPark : Next::kGoOn;
}

// On a block that speaks TLS the handshake comes next, after any PROXY
// header, taken as far as the client's bytes have come.
Next PassHandshake(Connection& connection) {
  if (connection.requestsLeft == 0) return Next::kGoOn;  // closed unread
  const int step = RunHandshakeStep(connection, true);
  // The first wait (for what the step noted): the handshake must end within Timeout.
  if (step == 0) return Next::kPark;
  return step < 0 ? Next::kClose : Next::kGoOn;
}

// Takes what came of the next request; once its head is whole, answers it.
Next ServeNextRequest(Connection& connection, std::string& head) {
  if (connection.requestsLeft == 0) return Next::kClose;
  const int received = TakeRequestHead(connection, head, MonotonicMs());
  if (received == kReceiveWait) return Next::kPark;  // the rest comes through the poller
  if (received != 1) return Next::kClose;
  AnswerRequest(connection, head);
  --connection.requestsLeft;
  if (HasUnsent(connection)) {
    // The rest of the response goes out as the client takes it.
    HoldRequest(connection, head);
    return Next::kPark;
  }
  FinishRequest(connection);
  return AfterResponse(connection);
}

}  // namespace

void EndHeldResponse(Connection& connection) {
  connection.cgiRelay.reset();  // its program ends with it
  if (!HasUnsent(connection)) return;
  DropUnsent(connection);
  FinishRequest(connection);
}

void CloseConnection(Connection& connection) {
  // A client that waits for the end before it connects again may be served
  // by another worker next: its lines must come after these.
  FlushAccessLog();
  connection.transport.ShutdownSend();
  char scratch[4096];
  long drained = 0;
  long got;
  while (drained < kDrainMaxBytes && (got = connection.socket.ReceivePending(scratch, sizeof scratch)) > 0) {
    drained += got;
  }
  connection.socket.Close();
}

bool ServeConnection(Connection& connection, bool fresh) {
  // The request head buffer, reused by every request this worker serves.
  thread_local std::string head;
  if (!FollowCurrentConfig(connection)) {
    CloseConnection(connection);
    return false;
  }
  const ConfigScope scope(connection.config.get());
  if (fresh) BeginConnection(connection);
  if (!pool::poller.IsOpen()) {
    ServeUntilClosed(connection, head);
    return false;
  }
  // A response still going out comes before the next request.
  Next next = HasUnsent(connection) ? SendTheRest(connection) : Next::kGoOn;
  if (next == Next::kGoOn && connection.proxyHeaderDue) next = PassProxyHeader(connection);
  if (next == Next::kGoOn) next = PassHandshake(connection);
  while (next == Next::kGoOn) next = ServeNextRequest(connection, head);
  if (next == Next::kPark) return true;
  CloseConnection(connection);
  return false;
}

}  // namespace halbek

// Serving a connection a worker took: the request cycle (head, parse, handle,
// access-log line), as many times as requests are there, and the end of the
// connection.
#include <new>
#include <string>

#include "config/config.h"
#include "content/cgi.h"
#include "content/fastcgi.h"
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
#include "runtime/http2_session.h"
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
// starts to). A POST whose program is settled returns with its body still to
// come (postBody set) when the poller is to bring it (bodyInPoller); else
// the worker waits for the body itself.
void AnswerRequest(Connection& connection, std::string& head, bool bodyInPoller = false) {
  if (head.capacity() < kHeapHeadCapacity) head.reserve(kHeapHeadCapacity);
  const bool parsed = ParseRequest(head.data(), connection) == 1;
  AnswerParsedRequest(connection, parsed, bodyInPoller);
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

// One request more answered: the countdown moves, unless it has no limit.
void CountRequest(Connection& connection) {
  ++connection.requestsServed;
  if (connection.requestsLeft > 0) --connection.requestsLeft;
}

// While the response goes out, the request (its head with it) stays with the
// connection; the worker's buffer takes the connection's spare one.
void HoldRequest(Connection& connection, std::string& head) { connection.heldHead.swap(head); }

// Without a poller: one request, the worker waiting for its head. false when
// nothing usable arrived and the connection must end.
bool RunRequestCycle(Connection& connection, std::string& head, int keepAliveTimeout) {
  // The wait for every request after the first is the keep-alive time-out.
  if (connection.requestsServed != 0) connection.LimitReceiveWait(keepAliveTimeout);
  if (ReceiveRequest(connection, head) != 1) return false;
  RespondToRequest(connection, head);
  return true;
}

// A fresh connection's settings, before its first bytes are read.
void BeginConnection(Connection& connection) {
  connection.LimitReceiveWait(Config().timeout);
  connection.socket.SetSendTimeout(Config().timeout);
  const int most = Config().maxKeepAliveRequests;
  connection.requestsLeft = most < 0 ? kUnlimitedRequests : most;
  ExpectProxyHeader(connection, Config().timeout);
  // With a poller, a response the client is slow to take waits there.
  connection.outbox.enabled = pool::shared.poller.IsOpen();
  // MaxKeepAliveRequests 0 closes every connection unread.
  if (connection.requestsLeft == 0) {
    connection.phase = Phase::kClosing;
  } else {
    connection.phase = connection.proxyHeaderDue ? Phase::kProxyHeader : Phase::kHandshake;
  }
}

// Without a poller the worker waits for each request itself. An HTTP/2
// session cannot be served so (it parks between its steps): a client that
// chose it in the handshake is closed.
void ServeUntilClosed(Connection& connection, std::string& head) {
  while (connection.requestsLeft != 0 &&
         (!connection.proxyHeaderDue || TakeProxyHeader(connection) == 1) &&
         RunHandshakeStep(connection, false) > 0 && !connection.transport.NegotiatedH2() &&
         RunRequestCycle(connection, head, Config().keepAliveTimeout)) {
    CountRequest(connection);
  }
  CloseConnection(connection);
}

// What a phase routine ends with.
Step GoOn() { return {}; }
Step Close() { return {Next::kClose, {}}; }
Step Yield() { return {Next::kYield, {}}; }

// A wait for the rest of a step under way, until the step's own deadline;
// the step's last read or write noted what it waits for.
Step WaitForStep(const Connection& connection, std::int64_t untilMs) {
  return {Next::kWait, {WaitKind::kStep, connection.waitFor, untilMs}};
}

// A wait for a client's first byte (of a request, a handshake or a PROXY
// header), until untilMs: when it runs out the connection is closed unanswered.
Step WaitIdle(const Connection& connection, std::int64_t untilMs) {
  return {Next::kWait, {WaitKind::kIdle, connection.waitFor, untilMs}};
}

// A relay waits for its source's bytes on the responder's socket, until the
// source has been silent for Timeout (the relay's own note).
Step WaitForRelaySource(const Connection& connection) {
  std::int64_t untilMs = kNoDeadline;
  Socket* source = CgiRelaySourceWait(connection, untilMs);
  return {Next::kWait, {WaitKind::kStep, IoWait::kReadable, untilMs, WaitOn::kResponder, source}};
}

// The end of a wait of waitMs from now (0: none).
std::int64_t EndsAfter(std::int64_t nowMs, int waitMs) { return waitMs > 0 ? nowMs + waitMs : kNoDeadline; }

// After a response is out: the last one ends the connection; a further
// request whose bytes came with it is taken at once (the poller would never
// report them, nor bytes held in a TLS session); else the connection waits
// in the poller for its next one, without a read that would find nothing.
Step AfterResponse(Connection& connection) {
  if (connection.requestsLeft == 0) {
    connection.phase = Phase::kClosing;
    return GoOn();
  }
  connection.phase = Phase::kIdle;
  if (!connection.pending.empty() || connection.skipBytes != 0 || connection.transport.HasBufferedInput()) {
    return GoOn();
  }
  connection.waitFor = IoWait::kReadable;
  return WaitIdle(connection, EndsAfter(MonotonicMs(), Config().keepAliveTimeout));
}

// A connection to a ProxyProtocol block begins with its balancer's PROXY
// header, which names the client; it comes before anything else, whole
// within the header's time.
Step PassProxyHeader(Connection& connection) {
  const std::int64_t now = MonotonicMs();
  const int taken = ContinueProxyHeader(connection, now);
  if (taken == kReceiveWait) {
    // Before its first byte the wait is idle, bounded by the header's own time.
    if (connection.deadlineMs != 0) return WaitForStep(connection, connection.deadlineMs);
    return WaitIdle(connection, connection.proxyHeaderEndsMs != 0 ? connection.proxyHeaderEndsMs : kNoDeadline);
  }
  if (taken != 1) return Close();
  connection.phase = Phase::kHandshake;
  if (!connection.pending.empty()) return GoOn();
  connection.waitFor = IoWait::kReadable;
  return WaitIdle(connection, EndsAfter(now, Config().timeout));
}

// On a block that speaks TLS the handshake comes next, taken as far as the
// client's bytes have come; it must end within Timeout of its start.
Step PassHandshake(Connection& connection) {
  const int step = RunHandshakeStep(connection, true);
  if (step == 0) {
    const int leftMs = connection.transport.HandshakeMsLeft();
    return WaitIdle(connection, EndsAfter(MonotonicMs(), leftMs));
  }
  if (step < 0) return Close();
  connection.phase = Phase::kIdle;
  // The client chose HTTP/2 in the handshake.
  if (step == 2 && connection.transport.NegotiatedH2() && !BeginHttp2(connection, {})) return Close();
  return GoOn();
}

// Takes what came of the next request head (after the body the previous
// request left unread); once it is whole, it is answered next.
Step TakeHead(Connection& connection, std::string& head) {
  if (connection.requestsLeft == 0) return Close();
  const std::int64_t now = MonotonicMs();
  const int received = TakeRequestHead(connection, head, now);
  if (received == 1) {
    connection.phase = Phase::kHandling;
    return GoOn();
  }
  if (received != kReceiveWait) return Close();
  if (connection.deadlineMs != 0) {
    connection.phase = connection.skipBytes > 0 ? Phase::kSkipBody : Phase::kHead;
    return WaitForStep(connection, connection.deadlineMs);
  }
  // No byte of it yet: Timeout for a first request, KeepAliveTimeout after.
  connection.phase = Phase::kIdle;
  const int idleMs = connection.requestsServed == 0 ? Config().timeout : Config().keepAliveTimeout;
  return WaitIdle(connection, EndsAfter(now, idleMs));
}

// Once the response is under way: the rest goes out as the client takes it
// (the request, its head with it, stays with the connection: its log line
// comes at the end), else the request ends here. head is the worker's
// buffer holding the head, or null when the connection holds it already.
Step AfterAnswer(Connection& connection, std::string* head) {
  CountRequest(connection);
  if (HasUnsent(connection) || connection.cgiRelay != nullptr) {
    if (head != nullptr) HoldRequest(connection, *head);
    connection.phase = connection.cgiRelay != nullptr ? Phase::kCgiRelay : Phase::kSending;
    if (!HasUnsent(connection)) return WaitForRelaySource(connection);
    return WaitForStep(connection, connection.deadlineMs);
  }
  FinishRequest(connection);
  connection.heldHead.clear();
  return AfterResponse(connection);
}

// A cleartext block that speaks HTTP/2 takes it from a client that knows it
// does: its connection begins with the preface.
bool OpensHttp2(const Connection& connection, const std::string& head) {
  return connection.requestsServed == 0 && connection.server != nullptr && !connection.transport.IsTls() &&
         Http2Enabled(*connection.server) && std::string_view(head.c_str()) == kHttp2PrefaceHead;
}

// A whole head: parse it and answer it (the response goes out, or starts
// to); a POST's body comes first, from the poller, and a FastCGI responder's
// answer is awaited there too.
Step HandleRequest(Connection& connection, std::string& head) {
  if (OpensHttp2(connection, head)) {
    // The rest of the preface and the first frames came after the "head".
    std::string received(kHttp2PrefaceHead);
    received.append(connection.body);
    connection.body.clear();
    connection.ClearRequest();
    return BeginHttp2(connection, received) ? GoOn() : Close();
  }
  AnswerRequest(connection, head, true);
  if (connection.postBody == nullptr && connection.fastcgi == nullptr) return AfterAnswer(connection, &head);
  HoldRequest(connection, head);  // the fields of the head stay valid while the body or the answer comes
  connection.phase = connection.postBody != nullptr ? Phase::kBody : Phase::kResponder;
  return GoOn();
}

// A POST body, taken as it comes (a "100 Continue" the client waits for goes
// out first); once it is whole, the program runs with it.
Step ReceiveBody(Connection& connection) {
  const std::int64_t now = MonotonicMs();
  if (HasUnsent(connection)) {
    const int sent = ContinueSending(connection, now);
    if (sent == kSendWait) return WaitForStep(connection, connection.deadlineMs);
    if (sent == 0) return Close();
  }
  int result = ContinuePostBody(connection, now);
  if (result == kReceiveWait) return WaitForStep(connection, connection.deadlineMs);
  if (result == 1) result = FinishPost(connection);
  if (result == 1 && connection.fastcgi != nullptr) {
    connection.phase = Phase::kResponder;
    return GoOn();
  }
  if (result == -1) SendErrorResponse(connection);
  return AfterAnswer(connection, nullptr);
}

// A FastCGI request waits without a worker for a connection to its
// responder, for room to send the request and for the answer's head; then
// the answer goes out as a program's does.
Step AwaitResponder(Connection& connection) {
  ResponderWait wait;
  const int result = ContinueFastCgi(connection, MonotonicMs(), wait);
  if (result == kResponderWait) {
    const WaitOn on = wait.socket != nullptr ? WaitOn::kResponder : WaitOn::kWakeUp;
    return {Next::kWait, {WaitKind::kStep, wait.what, wait.untilMs, on, wait.socket}};
  }
  if (result == -1) SendErrorResponse(connection);
  return AfterAnswer(connection, nullptr);
}

// One slice of the response that waits in the outbox, then (a CGI answer)
// the relay's next part; once it is all out, or the client failed, the
// request's log line.
Step SendTheRest(Connection& connection) {
  int sent = ContinueSending(connection, MonotonicMs());
  if (sent == 1 && connection.cgiRelay != nullptr) sent = ContinueCgiRelay(connection);
  if (sent == kSendWait) return WaitForStep(connection, connection.deadlineMs);
  if (sent == kRelaySourceWait) return WaitForRelaySource(connection);
  if (sent == kSendMore) return Yield();  // the next slice needs no report of room
  FinishRequest(connection);
  connection.heldHead.clear();
  if (sent != 1) return Close();
  return AfterResponse(connection);
}

// The step of the phase the connection is in.
Step RunPhase(Connection& connection, std::string& head) {
  switch (connection.phase) {
    case Phase::kProxyHeader: return PassProxyHeader(connection);
    case Phase::kHandshake: return PassHandshake(connection);
    case Phase::kIdle:
    case Phase::kHead:
    case Phase::kSkipBody: return TakeHead(connection, head);
    case Phase::kHandling: return HandleRequest(connection, head);
    case Phase::kSending:
    case Phase::kCgiRelay: return SendTheRest(connection);
    case Phase::kBody: return ReceiveBody(connection);
    case Phase::kHttp2: return RunHttp2(connection);
    case Phase::kResponder: return AwaitResponder(connection);
    case Phase::kClosing: break;
  }
  return Close();
}

}  // namespace

void AnswerParsedRequest(Connection& connection, bool parsed, bool bodyInPoller) {
  Request& request = connection.request;
  // An HTTP/1.1 request sees what the ones before it changed (a program they
  // ran); HTTP/2 streams answered in one pass came at once, in no order.
  if (connection.exchange == nullptr) ForgetFileLooks();
  if (!parsed) {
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
      result = bodyInPoller ? BeginPost(connection) : HandlePost(connection);
      if (result == 1 && connection.postBody != nullptr) return;
      break;
    default:
      request.status = 501;
      break;
  }
  if (result == -1) SendErrorResponse(connection);
}

void EndHeldResponse(Connection& connection) {
  if (connection.phase == Phase::kHttp2) {
    DropHttp2(connection);
    return;
  }
  // A response under way gets its log line: one whose rest waits to go out,
  // or a relay waiting for its client or its source.
  const bool underway = HasUnsent(connection) || connection.cgiRelay != nullptr;
  connection.cgiRelay.reset();  // its program ends with it
  connection.fastcgi.reset();   // its responder's connection is closed
  if (!underway) return;
  DropUnsent(connection);
  FinishRequest(connection);
}

void CloseConnection(Connection& connection) {
  // A client that waits for the end before it connects again may be served
  // by another worker next: its lines must come after these.
  FlushAccessLog();
  // What holds a responder's connection goes first, so that no record is
  // ever freed under the pool's lock with one (a connection given back wakes
  // the request waiting for it, which takes that lock).
  connection.cgiRelay.reset();
  connection.fastcgi.reset();
  connection.transport.ShutdownSend();
  char scratch[4096];
  long drained = 0;
  long got;
  while (drained < kDrainMaxBytes && (got = connection.socket.ReceivePending(scratch, sizeof scratch)) > 0) {
    drained += got;
  }
  connection.socket.Close();
}

Step ServeConnection(Connection& connection, bool fresh) {
  // The request head buffer, reused by every request this worker serves.
  thread_local std::string head;
  if (fresh) {
    FollowCurrentConfig(connection);
    const ConfigScope scope(connection.config.get());
    BeginConnection(connection);
    if (!pool::shared.poller.IsOpen()) {
      ServeUntilClosed(connection, head);
      return Close();
    }
  }
  Step step;
  while (step.next == Next::kGoOn) {
    // Between requests a reload's configuration is taken up (the phase
    // tells), also when the next request follows a response at once; each
    // phase reads the configuration the connection holds.
    if (!IsCurrentConfig(connection.config.get())) FollowCurrentConfig(connection);
    const ConfigScope scope(connection.config.get());
    step = RunPhase(connection, head);
  }
  if (step.next == Next::kClose) CloseConnection(connection);
  return step;
}

}  // namespace halbek

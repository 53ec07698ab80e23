#include "runtime/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "config/config.h"
#include "content/cgi.h"
#include "http/exchange.h"
#include "http/parse.h"
#include "http/receive.h"
#include "http/send.h"
#include "platform/clock.h"
#include "runtime/access_log.h"
#include "runtime/http2_shared.h"

namespace halbek {

namespace http2 {

namespace {

// Once the session is over, what the client still sends is read and dropped
// for this long (or until it closes), so that closing on its unread bytes
// does not reset the connection and destroy the last frames on their way.
inline constexpr int kLingerMs = 2000;
inline constexpr std::size_t kMaxLingerBytes = 1024 * 1024;

// Client bytes taken per read, and reads per step before others get a turn.
inline constexpr std::size_t kReadBlock = 16 * 1024;
inline constexpr int kReadsPerStep = 16;
// Answers a connection's streams hold in memory before the client takes
// them: a client that asks for the same large listing a hundred times over
// gets them in turn, not all at once.
inline constexpr std::uint64_t kMostHeldAnswerBytes = 4 * 1024 * 1024;

}  // namespace

bool Flush(Http2Session& s, bool more) {
  if (s.gathered.empty() || HasUnsent(s.connection)) return true;
  const long sent = SendResponseBytes(s.connection, s.gathered.data(), s.gathered.size(), more);
  s.gathered.clear();
  return sent >= 0;
}

}  // namespace http2

using namespace http2;

void Http2SessionEnd::operator()(Http2Session* session) const { delete session; }

namespace {

// The request head the stream's fields make, as an HTTP/1.1 client would
// have sent it: the same parser then fills the record.
void MakeHead(Http2Stream& stream) {
  std::string& head = stream.head;
  head.clear();
  head.append(stream.method).append(" ").append(stream.path).append(" HTTP/1.1\r\n");
  const std::string& host = stream.authority.empty() ? stream.host : stream.authority;
  head.append("host: ").append(host).append("\r\n");
  head.append(stream.fields);
  if (!stream.cookies.empty()) head.append("cookie: ").append(stream.cookies).append("\r\n");
  // The body came whole: its length is known whether or not the client said it.
  if (stream.fields.find("content-length:") == std::string::npos && !stream.record.body.empty()) {
    head.append("content-length: ").append(std::to_string(stream.record.body.size())).append("\r\n");
  }
  head.append("\r\n");
}

constexpr char kHttp2Protocol[] = "HTTP/2.0";

// Answers one stream whose request has ended: its response is submitted, its
// body framed as the client's window allows.
void AnswerStream(Http2Session& s, Http2Stream& stream) {
  Connection& record = stream.record;
  Request& request = record.request;
  MakeHead(stream);
  s.heldBodies -= record.body.size();  // the handler takes it now
  request.bodyReceived = static_cast<long long>(record.body.size());
  if (stream.presetStatus != 0) request.status = stream.presetStatus;
  const bool parsed = ParseRequest(stream.head.data(), record) == 1;
  request.protocol = kHttp2Protocol;
  request.version = MakeVersion(2, 0);
  AnswerParsedRequest(record, parsed);
  stream.answered = true;
  Exchange& exchange = stream.exchange;
  if (!exchange.headGiven || exchange.failed) {
    nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  char status[4];
  status[0] = static_cast<char>('0' + exchange.code / 100 % 10);
  status[1] = static_cast<char>('0' + exchange.code / 10 % 10);
  status[2] = static_cast<char>('0' + exchange.code % 10);
  status[3] = '\0';
  std::vector<nghttp2_nv> fields;
  fields.reserve(exchange.fields.size() + 1);
  const auto add = [&fields](const char* name, std::size_t nameLength, const char* value, std::size_t valueLength) {
    fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), nameLength, valueLength,
                      NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", 7, status, 3);
  const char* text = exchange.fieldText.data();
  for (const ExchangeField& field : exchange.fields) {
    add(text + field.nameAt, field.nameLength, text + field.valueAt, field.valueLength);
  }
  nghttp2_data_provider body;
  body.source.ptr = &stream;
  body.read_callback = ReadBody;
  nghttp2_submit_response(s.session, stream.id, fields.data(), fields.size(),
                          exchange.bodyFollows ? &body : nullptr);
}

// Streams whose program's output waits for room go on once what their
// exchange holds has gone out; true when one of them could go on further.
bool ContinueRelays(Http2Session& s) {
  bool more = false;
  for (auto& [id, stream] : s.streams) {
    Connection& record = stream->record;
    if (record.cgiRelay == nullptr || !stream->exchange.pieces.empty()) continue;
    ContinueCgiRelay(record);
    nghttp2_session_resume_data(s.session, id);
    if (record.cgiRelay != nullptr && stream->exchange.pieces.empty()) more = true;
  }
  return more;
}

// Answer bytes the streams hold in memory (a listing's, a page's), not yet
// framed: files are held as ranges and cost nothing here.
std::uint64_t HeldAnswerBytes(const Http2Session& s) {
  std::uint64_t total = 0;
  for (const auto& [id, stream] : s.streams) {
    for (const ExchangePiece& piece : stream->exchange.pieces) {
      if (!piece.file.IsOpen()) total += piece.Left();
    }
  }
  return total;
}

// Answers the streams whose requests have ended, in order; past
// kMostHeldAnswerBytes the rest wait until the client has taken some.
void AnswerWholeStreams(Http2Session& s) {
  std::size_t next = 0;
  for (; next < s.whole.size(); ++next) {
    Http2Stream* stream = StreamOf(s, s.whole[next]);  // a stream reset since is gone
    if (stream == nullptr || stream->answered || stream->refused) continue;
    if (HeldAnswerBytes(s) >= kMostHeldAnswerBytes) break;
    AnswerStream(s, *stream);
  }
  s.whole.erase(s.whole.begin(), s.whole.begin() + static_cast<std::ptrdiff_t>(next));
}

// Whether an answered stream still has body to send.
bool HasBodyWaiting(const Http2Session& s) {
  for (const auto& [id, stream] : s.streams) {
    if (stream->answered && !stream->exchange.pieces.empty()) return true;
  }
  return false;
}

Step Wait(WaitKind kind, IoWait what, std::int64_t untilMs) { return {Next::kWait, {kind, what, untilMs}}; }
// The connection ends: streams answered but not finished get their log
// line, counting the body bytes that went out.
Step CloseStep(Http2Session& s) {
  for (auto& [id, stream] : s.streams) {
    if (!stream->answered) continue;
    Request& request = stream->record.request;
    request.bytesSent -= std::min(request.bytesSent, static_cast<long long>(stream->exchange.Queued()));
    WriteAccessLog(stream->record);
    stream->answered = false;
  }
  return {Next::kClose, {}};
}
Step YieldStep() { return {Next::kYield, {}}; }

// The session is over and its last frames are out: the client's bytes are
// dropped until it closes, or for kLingerMs at most.
Step Linger(Http2Session& s) {
  Connection& connection = s.connection;
  if (s.lingerEndsMs == 0) s.lingerEndsMs = s.nowMs + kLingerMs;
  char block[kReadBlock];
  for (;;) {
    const long got = connection.ReadSome(block, sizeof block);
    if (got == kWouldBlock) break;
    if (got <= 0) return CloseStep(s);
    s.lingered += static_cast<std::size_t>(got);
    if (s.lingered > kMaxLingerBytes) return CloseStep(s);
  }
  if (s.nowMs >= s.lingerEndsMs) return CloseStep(s);
  return Wait(WaitKind::kStep, connection.waitFor, s.lingerEndsMs);
}

}  // namespace

bool BeginHttp2(Connection& connection, std::string_view received) {
  nghttp2_session_callbacks* callbacks = Callbacks();
  nghttp2_option* options = Options();
  if (callbacks == nullptr || options == nullptr) return false;
  auto session = std::unique_ptr<Http2Session, Http2SessionEnd>(new (std::nothrow) Http2Session(connection));
  if (session == nullptr) return false;
  Http2Session& s = *session;
  if (nghttp2_session_server_new2(&s.session, callbacks, &s, options) != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(Config().http2MaxStreams)},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHeaderTableSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxFieldList)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  if (nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  s.nowMs = MonotonicMs();
  s.lastReadMs = s.nowMs;
  s.paceSinceMs = s.nowMs;
  if (!received.empty() &&
      nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(received.data()), received.size()) <
          0) {
    return false;
  }
  connection.http2 = std::move(session);
  connection.phase = Phase::kHttp2;
  return true;
}

Step RunHttp2(Connection& connection) {
  Http2Session& s = *connection.http2;
  const std::int64_t now = MonotonicMs();
  s.nowMs = now;
  s.writtenThisStep = 0;
  const int timeoutMs = Config().timeout;
  // What waits in the outbox goes first: the client must take it at the pace.
  if (HasUnsent(connection)) {
    const int sent = ContinueSending(connection, now);
    if (sent == 0) return CloseStep(s);
    if (sent == kSendWait) return Wait(WaitKind::kStep, connection.waitFor, connection.deadlineMs);
    if (sent == kSendMore) return YieldStep();
  }
  bool more = false;
  bool ended = false;  // the client closed, or its frames broke the session
  if (s.lingerEndsMs != 0) return Linger(s);
  for (int round = 0; !s.calmed; ++round) {
    if (round == kReadsPerStep) {
      more = true;
      break;
    }
    char block[kReadBlock];
    const long got = connection.ReadSome(block, sizeof block);
    if (got == kWouldBlock) break;
    if (got <= 0) {
      ended = true;
      break;
    }
    s.lastReadMs = now;
    const ssize_t taken = nghttp2_session_mem_recv(s.session, reinterpret_cast<const std::uint8_t*>(block),
                                                   static_cast<std::size_t>(got));
    if (taken < 0) {
      // Frames the library will not take: the session ends with a GOAWAY
      // (unless it queued its own), a flood's saying why.
      const bool flood = taken == NGHTTP2_ERR_FLOODED || taken == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
      nghttp2_session_terminate_session(s.session, flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
      s.calmed = true;
      break;
    }
  }
  AnswerWholeStreams(s);
  bool relays = ContinueRelays(s);
  if (nghttp2_session_send(s.session) != 0 || !Flush(s)) return CloseStep(s);
  // A relay whose pieces went out can go on at once.
  for (const auto& [id, stream] : s.streams) {
    if (stream->record.cgiRelay != nullptr && stream->exchange.pieces.empty()) relays = true;
  }
  if (ended) return CloseStep(s);
  if (HasUnsent(connection)) return Wait(WaitKind::kStep, connection.waitFor, connection.deadlineMs);
  if (nghttp2_session_want_read(s.session) == 0 && nghttp2_session_want_write(s.session) == 0) return Linger(s);
  const bool answersWait = !s.whole.empty() && HeldAnswerBytes(s) < kMostHeldAnswerBytes;
  if (more || relays || answersWait || s.writtenThisStep >= kMostPerStep ||
      connection.transport.HasBufferedInput()) {
    return YieldStep();
  }
  // The client's window may hold answers back: it must take kMinBytesPerTimeout
  // of them in every Timeout, as any client must.
  std::int64_t untilMs = kNoDeadline;
  if (HasBodyWaiting(s)) {
    if (s.dataSent - s.paceBase >= static_cast<std::uint64_t>(kMinBytesPerTimeout)) {
      s.paceBase = s.dataSent;
      s.paceSinceMs = now;
    } else if (timeoutMs > 0 && now - s.paceSinceMs >= timeoutMs) {
      return CloseStep(s);
    }
    if (timeoutMs > 0) untilMs = s.paceSinceMs + timeoutMs;
  } else {
    s.paceBase = s.dataSent;
    s.paceSinceMs = now;
    if (s.streams.empty()) {
      // No stream: the first request must begin within Timeout, every later
      // one within KeepAliveTimeout of the stream before.
      const int idleMs = s.streamsBegun == 0 ? timeoutMs : Config().keepAliveTimeout;
      if (idleMs <= 0) return Wait(WaitKind::kIdle, connection.waitFor, kNoDeadline);
      if (s.idleEndsMs == 0) {
        s.idleEndsMs = now + idleMs;
        // A thousand idle connections must not each keep a gathering buffer.
        if (s.gathered.empty()) std::string().swap(s.gathered);
      }
      if (now < s.idleEndsMs) return Wait(WaitKind::kStep, connection.waitFor, s.idleEndsMs);
      // A GOAWAY names the last stream taken: the client knows that no request was lost.
      nghttp2_session_terminate_session(s.session, NGHTTP2_NO_ERROR);
      if (nghttp2_session_send(s.session) != 0 || !Flush(s)) return CloseStep(s);
      if (HasUnsent(connection)) return Wait(WaitKind::kStep, connection.waitFor, connection.deadlineMs);
      return Linger(s);
    }
    // A request under way must come whole within Timeout of its last bytes.
    if (timeoutMs > 0) {
      if (now - s.lastReadMs >= timeoutMs) return CloseStep(s);
      untilMs = s.lastReadMs + timeoutMs;
    }
  }
  return Wait(WaitKind::kStep, connection.waitFor, untilMs);
}

void DropHttp2(Connection& connection) {
  if (connection.http2 != nullptr) CloseStep(*connection.http2);
  if (HasUnsent(connection)) DropUnsent(connection);
}

}  // namespace halbek

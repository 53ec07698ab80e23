#include "runtime/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/ascii.h"
#include "config/config.h"
#include "content/cgi.h"
#include "content/post.h"
#include "http/exchange.h"
#include "http/parse.h"
#include "http/receive.h"
#include "http/send.h"
#include "platform/clock.h"
#include "runtime/access_log.h"

namespace halbek {

namespace {

// The decoded field list of one request is bounded as an HTTP/1.1 head is,
// each field counting 32 bytes more, as the header table counts it.
inline constexpr std::size_t kFieldOverhead = 32;
inline constexpr std::size_t kMaxFieldList = kMaxHeadBytes;
// The compressed block (HEADERS and its CONTINUATION frames): an honest block
// is never much larger than the list it decodes to.
inline constexpr std::size_t kMaxHeaderBlockBytes = kMaxHeadBytes;
// CONTINUATION frames after one HEADERS: two carry kMaxHeaderBlockBytes at
// the smallest frame size. The library's own bound stays behind ours, which
// answers first and says why.
inline constexpr std::size_t kMaxContinuations = 4;
inline constexpr std::size_t kLibraryContinuations = 2 * kMaxContinuations;
// The header table, both ways: the protocol's default, and no more memory
// for it per connection.
inline constexpr std::uint32_t kHeaderTableSize = 4096;
// Entries in one SETTINGS frame: there are seven kinds.
inline constexpr std::size_t kMaxSettingsEntries = 16;
// SETTINGS and PING acknowledgements waiting to go out: past it the client
// asks for more than it reads.
inline constexpr std::size_t kMaxQueuedAcks = 128;

// A budget of events per connection: a burst, refilled at a rate.
struct BudgetRule {
  std::int64_t burst;
  std::int64_t perSecond;
};
// Streams reset, by the client or by the server for what the client did:
// a page that cancels each of its hundred assets twice stays within it.
inline constexpr BudgetRule kResets{200, 50};
// SETTINGS, PING and empty DATA frames: a client needs a few per connection.
inline constexpr BudgetRule kControlFrames{100, 10};
// PRIORITY frames: a browser may send one for each stream it opens.
inline constexpr BudgetRule kPriorityFrames{1000, 100};
// The library's own bound on received resets stays behind ours, which
// answers first and says why (ENHANCE_YOUR_CALM).
inline constexpr std::uint64_t kLibraryResetBurst = 2 * kResets.burst;
inline constexpr std::uint64_t kLibraryResetRate = 2 * kResets.perSecond;

// Once the session is over, what the client still sends is read and dropped
// for this long (or until it closes), so that closing on its unread bytes
// does not reset the connection and destroy the last frames on their way.
inline constexpr int kLingerMs = 2000;
inline constexpr std::size_t kMaxLingerBytes = 1024 * 1024;

// Client bytes taken per read, and reads per step before others get a turn.
inline constexpr std::size_t kReadBlock = 16 * 1024;
inline constexpr int kReadsPerStep = 16;
// Frames gathered before they go out: many small frames, one send.
inline constexpr std::size_t kGatherBytes = 64 * 1024;
// Bytes one step writes at most before others get a turn.
inline constexpr std::size_t kMostPerStep = 1024 * 1024;
// Answers a connection's streams hold in memory before the client takes
// them: a client that asks for the same large listing a hundred times over
// gets them in turn, not all at once.
inline constexpr std::uint64_t kMostHeldAnswerBytes = 4 * 1024 * 1024;
// Request bodies on a connection's streams are held in memory for their
// handlers, together no more than this (the client's window is opened as
// its bytes come, so this is what bounds them); a body past it gets 413.
inline constexpr std::size_t kMaxHeldBodies = 16 * 1024 * 1024;
static_assert(kMaxHeldBodies <= kMaxPostBody, "a stream's body is within what a POST may send");

// The HTTP/1.x fields that an HTTP/2 request never carries, or that the
// stream's head makes itself.
constexpr std::string_view kLeftOutFields[] = {"expect", "connection", "keep-alive", "proxy-connection",
                                               "transfer-encoding", "upgrade", "te", "host"};

class Budget {
 public:
  explicit Budget(BudgetRule rule) : rule_(rule), tokens_(rule.burst * 1000) {}
  // false once the budget is spent.
  bool Take(std::int64_t nowMs) {
    if (lastMs_ != 0) tokens_ = std::min(rule_.burst * 1000, tokens_ + (nowMs - lastMs_) * rule_.perSecond);
    lastMs_ = nowMs;
    if (tokens_ < 1000) return false;
    tokens_ -= 1000;
    return true;
  }

 private:
  BudgetRule rule_;
  std::int64_t tokens_;  // thousandths of an event
  std::int64_t lastMs_ = 0;
};

struct Http2Stream {
  std::int32_t id = 0;
  Connection record;  // the request as the handlers see it
  Exchange exchange;
  std::string method;
  std::string path;
  std::string authority;
  std::string host;     // a "host" field, used without :authority
  std::string fields;   // "name: value\r\n" lines
  std::string cookies;  // every cookie field, joined
  std::string head;     // the request head made of them; the record's fields point into it
  std::size_t listBytes = 0;
  int presetStatus = 0;  // answered with this status whatever the request (too large)
  bool whole = false;    // the request has ended: it can be answered
  bool answered = false;
  bool refused = false;  // came after the last request the connection takes
};

}  // namespace

struct Http2Session {
  explicit Http2Session(Connection& owner) : connection(owner) {}
  ~Http2Session() { nghttp2_session_del(session); }

  Connection& connection;
  nghttp2_session* session = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Http2Stream>> streams;
  std::vector<std::int32_t> whole;  // streams to answer, in the order their requests ended
  std::string gathered;             // frames not yet handed to the connection
  std::size_t blockBytes = 0;       // of the header block being received
  std::size_t continuations = 0;    // CONTINUATION frames of that block
  std::size_t lingered = 0;         // bytes dropped since the session ended
  std::int64_t lingerEndsMs = 0;    // 0: the session has not ended
  std::size_t writtenThisStep = 0;
  std::uint64_t dataSent = 0;       // DATA bytes, for the pace
  std::uint64_t paceBase = 0;
  std::int64_t paceSinceMs = 0;
  std::int64_t lastReadMs = 0;
  std::int64_t nowMs = 0;
  Budget resets{kResets};
  Budget controlFrames{kControlFrames};
  Budget priorityFrames{kPriorityFrames};
  bool calmed = false;      // told to go away for its floods: nothing more is read
  bool goingAway = false;   // the last request it takes has come
  std::size_t heldBodies = 0;  // request body bytes its streams hold
  std::int64_t streamsBegun = 0;
  std::int64_t idleEndsMs = 0;  // when a session without streams ends; 0: not idle
};

void Http2SessionEnd::operator()(Http2Session* session) const { delete session; }

namespace {

Http2Session& SessionOf(void* userData) { return *static_cast<Http2Session*>(userData); }

Http2Stream* StreamOf(Http2Session& s, std::int32_t id) {
  return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(s.session, id));
}

// The client crossed a budget: GOAWAY ENHANCE_YOUR_CALM, and nothing more of
// it is read.
void Calm(Http2Session& s) {
  if (s.calmed) return;
  s.calmed = true;
  nghttp2_session_terminate_session(s.session, NGHTTP2_ENHANCE_YOUR_CALM);
}

// Hands the gathered frames to the connection (what does not fit waits in
// its outbox). Kept while the outbox holds bytes: they never overtake them.
bool Flush(Http2Session& s, bool more = false) {
  if (s.gathered.empty() || HasUnsent(s.connection)) return true;
  const long sent = SendResponseBytes(s.connection, s.gathered.data(), s.gathered.size(), more);
  s.gathered.clear();
  return sent >= 0;
}

bool MustHold(const Http2Session& s) {
  return HasUnsent(s.connection) || s.writtenThisStep >= kMostPerStep || s.gathered.size() >= kGatherBytes;
}

ssize_t SendFrames(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* userData) {
  Http2Session& s = SessionOf(userData);
  if (MustHold(s)) return NGHTTP2_ERR_WOULDBLOCK;
  s.gathered.append(reinterpret_cast<const char*>(data), length);
  s.writtenThisStep += length;
  if (s.gathered.size() >= kGatherBytes && !Flush(s)) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return static_cast<ssize_t>(length);
}

// A DATA frame: its header gathered, then its bytes from the stream's first
// piece; a file's bytes go from the file, after what was gathered.
int SendDataFrame(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frameHead, std::size_t length,
                  nghttp2_data_source* source, void* userData) {
  Http2Session& s = SessionOf(userData);
  if (MustHold(s)) return NGHTTP2_ERR_WOULDBLOCK;
  auto& stream = *static_cast<Http2Stream*>(source->ptr);
  constexpr std::size_t kFrameHeadSize = 9;
  if (frame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;  // we never pad
  s.gathered.append(reinterpret_cast<const char*>(frameHead), kFrameHeadSize);
  if (length > 0) {
    ExchangePiece& piece = stream.exchange.pieces.front();
    if (!piece.file.IsOpen()) {
      s.gathered.append(piece.bytes, piece.bytesFrom, length);
      piece.bytesFrom += length;
      if (s.gathered.size() >= kGatherBytes && !Flush(s)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    } else if (s.connection.transport.IsTls()) {
      // A TLS session sends from memory: the file's bytes join the frames
      // gathered, and several frames go out in one record.
      const std::size_t at = s.gathered.size();
      s.gathered.resize(at + length);
      for (std::size_t done = 0; done < length;) {
        const long got = piece.file.ReadAt(s.gathered.data() + at + done, length - done, piece.fileOffset);
        // The file ended before what its head announced, or failed.
        if (got <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
        done += static_cast<std::size_t>(got);
        piece.fileOffset += static_cast<std::uint64_t>(got);
        piece.fileLeft -= static_cast<std::uint64_t>(got);
      }
      if (s.gathered.size() >= kGatherBytes && !Flush(s)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    } else {
      if (!Flush(s, true)) return NGHTTP2_ERR_CALLBACK_FAILURE;
      if (SendResponseFile(s.connection, piece.file, piece.fileOffset, length) != static_cast<long long>(length)) {
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      piece.fileOffset += length;
      piece.fileLeft -= length;
    }
    if (piece.Left() == 0) stream.exchange.pieces.pop_front();
  }
  s.writtenThisStep += kFrameHeadSize + length;
  s.dataSent += length;
  return 0;
}

// The next DATA frame's length, from the first piece; the body's end with the last.
ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Http2Stream*>(source->ptr);
  auto& pieces = stream.exchange.pieces;
  while (!pieces.empty() && pieces.front().Left() == 0) pieces.pop_front();
  // A program's output still to come: the stream waits for it.
  const bool more = stream.record.cgiRelay != nullptr;
  if (pieces.empty()) {
    if (more) return NGHTTP2_ERR_DEFERRED;
    if (stream.exchange.cut) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // reset
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  const std::uint64_t left = pieces.front().Left();
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
  if (!more && !stream.exchange.cut && pieces.size() == 1 && count == left) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

int BeginFrame(nghttp2_session*, const nghttp2_frame_hd* frame, void* userData) {
  Http2Session& s = SessionOf(userData);
  switch (frame->type) {
    case NGHTTP2_HEADERS:
      s.blockBytes = frame->length;
      s.continuations = 0;
      break;
    case NGHTTP2_CONTINUATION:
      s.blockBytes += frame->length;
      if (++s.continuations > kMaxContinuations) Calm(s);
      break;
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
      if (!s.controlFrames.Take(s.nowMs)) Calm(s);
      break;
    case NGHTTP2_PRIORITY:
      if (!s.priorityFrames.Take(s.nowMs)) Calm(s);
      break;
    case NGHTTP2_DATA:
      if (frame->length == 0 && (frame->flags & NGHTTP2_FLAG_END_STREAM) == 0 && !s.controlFrames.Take(s.nowMs)) {
        Calm(s);
      }
      break;
    default: break;
  }
  if (s.blockBytes > kMaxHeaderBlockBytes) Calm(s);
  return 0;
}

int BeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
  Http2Session& s = SessionOf(userData);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::unique_ptr<Http2Stream>(new (std::nothrow) Http2Stream);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  ++s.streamsBegun;
  s.idleEndsMs = 0;
  Connection& connection = s.connection;
  stream->id = frame->hd.stream_id;
  Connection& record = stream->record;
  record.exchange = &stream->exchange;
  stream->exchange.secure = connection.transport.IsTls();
  record.remoteAddress = connection.remoteAddress;
  record.remotePort = connection.remotePort;
  record.server = connection.server;
  record.config = connection.config;
  record.requestsLeft = kUnlimitedRequests;
  // MaxKeepAliveRequests: the stream that reaches it is the last one taken.
  if (s.goingAway) {
    stream->refused = true;
  } else if (connection.requestsLeft > 0 && --connection.requestsLeft == 0) {
    s.goingAway = true;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR, nullptr, 0);
  }
  nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
  s.streams[stream->id] = std::move(stream);
  return 0;
}

bool IsLeftOut(std::string_view name) {
  for (const std::string_view field : kLeftOutFields) {
    if (name == field) return true;
  }
  return false;
}

int TakeField(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* nameBytes, std::size_t nameLength,
              const std::uint8_t* valueBytes, std::size_t valueLength, std::uint8_t, void* userData) {
  Http2Session& s = SessionOf(userData);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
  Http2Stream* stream = StreamOf(s, frame->hd.stream_id);
  if (stream == nullptr || stream->refused || stream->presetStatus != 0) return 0;
  stream->listBytes += nameLength + valueLength + kFieldOverhead;
  if (stream->listBytes > kMaxFieldList) {
    stream->presetStatus = 400;  // as a head too large on HTTP/1.1
    return 0;
  }
  const std::string_view name(reinterpret_cast<const char*>(nameBytes), nameLength);
  const std::string_view value(reinterpret_cast<const char*>(valueBytes), valueLength);
  if (name == ":method") {
    stream->method = value;
  } else if (name == ":path") {
    stream->path = value;
  } else if (name == ":authority") {
    stream->authority = value;
  } else if (name == "cookie") {
    if (!stream->cookies.empty()) stream->cookies.append("; ");
    stream->cookies.append(value);
  } else if (name == "host") {
    stream->host = value;
  } else if (!name.starts_with(':') && !IsLeftOut(name)) {
    stream->fields.append(name).append(": ").append(value).append("\r\n");
  }
  return 0;
}

void MarkWhole(Http2Session& s, Http2Stream& stream) {
  if (stream.whole) return;
  stream.whole = true;
  s.whole.push_back(stream.id);
}

int TakeData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
             void* userData) {
  Http2Session& s = SessionOf(userData);
  Http2Stream* stream = StreamOf(s, id);
  if (stream == nullptr || stream->whole || stream->refused) return 0;
  std::string& body = stream->record.body;
  if (s.heldBodies + length > kMaxHeldBodies) {
    // Answered at once; what more comes is dropped.
    stream->presetStatus = 413;
    s.heldBodies -= body.size();
    body.clear();
    MarkWhole(s, *stream);
    return 0;
  }
  body.append(reinterpret_cast<const char*>(data), length);
  s.heldBodies += length;
  return 0;
}

int FrameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* userData) {
  Http2Session& s = SessionOf(userData);
  switch (frame->hd.type) {
    case NGHTTP2_RST_STREAM:
      if (!s.resets.Take(s.nowMs)) Calm(s);
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: break;
    default: return 0;
  }
  Http2Stream* stream = StreamOf(s, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && stream->refused) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) MarkWhole(s, *stream);
  return 0;
}

int FrameSent(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  Http2Session& s = SessionOf(userData);
  // A reset the client made us send counts with its own; one for an answer
  // of ours that broke off does not.
  if (frame->hd.type != NGHTTP2_RST_STREAM || frame->rst_stream.error_code == NGHTTP2_NO_ERROR) return 0;
  const Http2Stream* stream = StreamOf(s, frame->hd.stream_id);
  if (stream != nullptr && stream->answered) return 0;
  if (!s.resets.Take(s.nowMs)) Calm(s);
  return 0;
}

int StreamClosed(nghttp2_session*, std::int32_t id, std::uint32_t, void* userData) {
  Http2Session& s = SessionOf(userData);
  const auto found = s.streams.find(id);
  if (found == s.streams.end()) return 0;
  Http2Stream& stream = *found->second;
  if (stream.answered) {
    WriteAccessLog(stream.record);
  } else {
    s.heldBodies -= stream.record.body.size();  // reset before its answer
  }
  s.streams.erase(found);
  return 0;
}

nghttp2_session_callbacks* Callbacks() {
  static nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* made = nullptr;
    if (nghttp2_session_callbacks_new(&made) != 0) return made;
    nghttp2_session_callbacks_set_send_callback(made, SendFrames);
    nghttp2_session_callbacks_set_send_data_callback(made, SendDataFrame);
    nghttp2_session_callbacks_set_on_begin_frame_callback(made, BeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(made, BeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(made, TakeField);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(made, TakeData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(made, FrameReceived);
    nghttp2_session_callbacks_set_on_frame_send_callback(made, FrameSent);
    nghttp2_session_callbacks_set_on_stream_close_callback(made, StreamClosed);
    return made;
  }();
  return callbacks;
}

nghttp2_option* Options() {
  static nghttp2_option* const options = [] {
    nghttp2_option* made = nullptr;
    if (nghttp2_option_new(&made) != 0) return made;
    nghttp2_option_set_max_deflate_dynamic_table_size(made, kHeaderTableSize);
    nghttp2_option_set_max_settings(made, kMaxSettingsEntries);
    nghttp2_option_set_max_outbound_ack(made, kMaxQueuedAcks);
    nghttp2_option_set_max_continuations(made, kLibraryContinuations);
    nghttp2_option_set_stream_reset_rate_limit(made, kLibraryResetBurst, kLibraryResetRate);
    nghttp2_option_set_no_closed_streams(made, 1);
    return made;
  }();
  return options;
}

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

// What the HTTP/2 library calls: frames out to the session's gathering
// buffer, the client's frames and fields into streams, and the budgets that
// end a session whose client floods it.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "content/post.h"
#include "http/exchange.h"
#include "http/send.h"
#include "runtime/access_log.h"
#include "runtime/http2_shared.h"

namespace halbek::http2 {

namespace {

// The compressed block (HEADERS and its CONTINUATION frames): an honest block
// is never much larger than the list it decodes to.
inline constexpr std::size_t kMaxHeaderBlockBytes = kMaxHeadBytes;
// CONTINUATION frames after one HEADERS: two carry kMaxHeaderBlockBytes at
// the smallest frame size. The library's own bound stays behind ours, which
// answers first and says why.
inline constexpr std::size_t kMaxContinuations = 4;
inline constexpr std::size_t kLibraryContinuations = 2 * kMaxContinuations;
// Entries in one SETTINGS frame: there are seven kinds.
inline constexpr std::size_t kMaxSettingsEntries = 16;
// SETTINGS and PING acknowledgements waiting to go out: past it the client
// asks for more than it reads.
inline constexpr std::size_t kMaxQueuedAcks = 128;
// The library's own bound on received resets stays behind ours, which
// answers first and says why (ENHANCE_YOUR_CALM).
inline constexpr std::uint64_t kLibraryResetBurst = 2 * kResets.burst;
inline constexpr std::uint64_t kLibraryResetRate = 2 * kResets.perSecond;
// Frames gathered before they go out: many small frames, one send.
inline constexpr std::size_t kGatherBytes = 64 * 1024;
// Request bodies on a connection's streams are held in memory for their
// handlers, together no more than this (the client's window is opened as
// its bytes come, so this is what bounds them); a body past it gets 413.
inline constexpr std::size_t kMaxHeldBodies = 16 * 1024 * 1024;
static_assert(kMaxHeldBodies <= kMaxPostBody, "a stream's body is within what a POST may send");

// The HTTP/1.x fields that an HTTP/2 request never carries, or that the
// stream's head makes itself.
constexpr std::string_view kLeftOutFields[] = {"expect", "connection", "keep-alive", "proxy-connection",
                                               "transfer-encoding", "upgrade", "te", "host"};

Http2Session& SessionOf(void* userData) { return *static_cast<Http2Session*>(userData); }

// The client crossed a budget: GOAWAY ENHANCE_YOUR_CALM, and nothing more of
// it is read.
void Calm(Http2Session& s) {
  if (s.calmed) return;
  s.calmed = true;
  nghttp2_session_terminate_session(s.session, NGHTTP2_ENHANCE_YOUR_CALM);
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

}  // namespace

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

namespace {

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
    case NGHTTP2_WINDOW_UPDATE:
      if (s.windowUpdatesDue > 0) {
        --s.windowUpdatesDue;
      } else if (!s.spareWindowUpdates.Take(s.nowMs)) {
        Calm(s);
      }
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
  if (frame->hd.type == NGHTTP2_DATA) s.windowUpdatesDue += kWindowUpdatesPerDataFrame;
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

}  // namespace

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

}  // namespace halbek::http2

// The relay of a CGI program's output: its head rewritten into a well-formed
// one, its body framed for the request's protocol.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "config/ascii.h"
#include "config/printable.h"
#include "content/cgi.h"
#include "content/cgi_head.h"
#include "http/compress_answer.h"
#include "http/date.h"
#include "http/exchange.h"
#include "http/http1_writer.h"
#include "http/response_model.h"
#include "http/response.h"
#include "http/send.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/format.h"

namespace halbek {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kCgiReadChunk = 2047;  // bytes per read of the program's output
// Framed reads the source had ready at once go out together, up to this
// much: the same bytes, in one send instead of one per read.
constexpr std::size_t kRelayGather = 16 * 1024;
// Room before a read for the size line of a chunk ("7ff\r\n"), and after it
// for the chunk's CR LF.
constexpr std::size_t kChunkLineRoom = 8;
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// Our status line and fields before the program's: "HTTP/1.1 ", the status
// text, Date, Server, Connection and Transfer-Encoding with their values.
constexpr std::size_t kResponsePrefixSize = 160 + kMaxCgiStatusText + kDateTextSize + sizeof kServerName;
static_assert(kCgiReadChunk < 0x1000, "the size line of a chunk has three hexadecimal digits at most");
constexpr int kInternalError = 500;
// What the outbox may hold before the relay stops reading the program and
// waits, without its worker, for the client to take it: well short of what
// the outbox takes without making its worker wait for the client.
constexpr std::size_t kRelayOutboxHigh = static_cast<std::size_t>(kMinBytesPerTimeout);
static_assert(kRelayOutboxHigh + kChunkLineRoom + kCgiReadChunk + 2 <= kMaxOutboxBytes);

// How the body reaches the client: the writer's framing (none for a HEAD,
// 204 or 304; up to the connection's end for HTTP/1.0 and older; the
// program's own Content-Length; else chunked).
using Framing = Http1Framing;

// Milliseconds left until deadline, at least 1; 0 (no limit) without one.
int MillisecondsLeft(Clock::time_point deadline, bool limited) {
  if (!limited) return 0;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 1;
}

// The program failed before its head was complete: it and everything it
// started end, and the client gets a 500 (a responder's failure: 502).
int FailProgram(Connection& connection, AnswerSource& source) {
  source.Abandon();
  connection.request.status = source.FailureStatus();
  connection.request.bytesSent = 0;
  return -1;
}

// A relay's own compressor goes back to the spares of the thread that ends the relay.
struct GiveCompressorBack {
  void operator()(Compressor* compressor) const { Compressor::Give(std::unique_ptr<Compressor>(compressor)); }
};

// Sends the body bytes of each read in the answer's framing, compressed or
// as they are.
class BodySender {
 public:
  BodySender(Connection& connection, Framing framing, long long length)
      : connection_(connection), framing_(framing), left_(length) {}

  // The body goes out compressed with compressor (begun already), which the
  // sender keeps.
  void Compress(std::unique_ptr<Compressor> compressor) {
    compressor_.reset(compressor.release());
    coded_ = std::make_unique<CodedBody>(connection_, *compressor_, framing_);
  }
  CodedBody* Coded() { return coded_.get(); }

  // Compressed bytes of one read: everything so far goes out when the
  // program has nothing more for now, so what it wrote reaches the client.
  bool SendCoded(const char* data, std::size_t size, bool moreNow) {
    return coded_->Write({data, size}, moreNow ? CompressFlush::None : CompressFlush::Flush);
  }

  // The part of size bytes that may go out: all of them, but for what passes
  // the program's own Content-Length (that excess is never sent).
  std::size_t Allowed(std::size_t size) {
    if (framing_ == Framing::kNone) return 0;
    if (framing_ == Framing::kLength && static_cast<long long>(size) > left_) {
      excess_ = true;
      return static_cast<std::size_t>(left_);
    }
    return size;
  }
  // Writes size bytes of data to out in the framing; the count written.
  // out may be data itself less kChunkLineRoom, with two bytes after the data.
  std::size_t Frame(char* out, const char* data, std::size_t size) const {
    if (framing_ != Framing::kChunked) {
      std::memmove(out, data, size);
      return size;
    }
    char line[kChunkLineRoom];
    const auto length = static_cast<std::size_t>(FormatText(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(size)));
    std::memmove(out + length, data, size);
    std::memcpy(out, line, length);
    std::memcpy(out + length + size, "\r\n", 2);
    return length + size + 2;
  }
  void Count(std::size_t size) {
    connection_.request.bytesSent += static_cast<long long>(size);
    left_ -= static_cast<long long>(size);
  }
  // The program wrote more than it announced: the relay ends.
  bool Excess() const { return excess_; }

  // One later read, at data with kChunkLineRoom bytes before it and two
  // after it. While the source has more ready (moreNow), the framed read
  // waits in gathered for the next ones. false when the relay must end.
  bool Send(char* data, std::size_t size, bool moreNow) {
    if (coded_ != nullptr) return SendCoded(data, size, moreNow);
    size = Allowed(size);
    if (size > 0) {
      char* start = data - kChunkLineRoom;
      const std::size_t count = Frame(start, data, size);
      if (moreNow && !excess_ && gathered_.size() + count <= kRelayGather) {
        gathered_.append(start, count);
        gatheredBody_ += size;
        return true;
      }
      if (gathered_.empty()) {
        if (SendResponseBytes(connection_, start, count) < 0) return false;
        Count(size);
      } else {
        gathered_.append(start, count);
        gatheredBody_ += size;
        if (!Flush()) return false;
      }
    }
    return !excess_;
  }

  // Sends what was gathered. false when that send failed.
  bool Flush() {
    if (gathered_.empty()) return true;
    const long sent = SendResponseBytes(connection_, gathered_.data(), gathered_.size());
    gathered_.clear();
    if (sent < 0) return false;
    Count(gatheredBody_);
    gatheredBody_ = 0;
    return true;
  }

  // The program closed its output: the end of a chunked body is sent. false
  // when the connection must end: that send failed, or the body came short
  // of its Content-Length and would leave the client waiting.
  bool Finish() {
    if (coded_ != nullptr) return coded_->Finish();
    if (framing_ == Framing::kChunked) gathered_.append(kLastChunk);  // with what waits, in one send
    if (!Flush()) return false;
    return framing_ != Framing::kLength || left_ <= 0;
  }

 private:
  Connection& connection_;
  Framing framing_;
  long long left_;
  bool excess_ = false;
  std::string gathered_;          // framed reads not sent yet
  std::size_t gatheredBody_ = 0;  // the body bytes among them
  // Declared before coded_, which uses it: destroyed after it.
  std::unique_ptr<Compressor, GiveCompressorBack> compressor_;
  std::unique_ptr<CodedBody> coded_;
};

// The head the writer makes of the program's answer and the first body
// bytes, with the last chunk when last, in one send. false when the relay
// must end.
bool SendResponseHead(Connection& connection, const Response& response, const Http1Plan& plan,
                      BodySender& body, const char* bodyData, std::size_t bodySize, bool last, bool moreNow) {
  constexpr std::size_t kMostHead = kResponsePrefixSize + kCgiFieldsSize + 2;
  char head[kMostHead + kChunkLineRoom + kCgiReadChunk + 2 + kLastChunk.size()];
  std::size_t length = WriteHttp1Head(response, plan, head, kMostHead);
  if (length == kHttp1HeadTooLarge) return false;  // cannot be: each part is bounded
  if (CodedBody* coded = body.Coded(); coded != nullptr) {
    coded->Prefix({head, length});
    return last ? coded->Write({bodyData, bodySize}, CompressFlush::Finish) : body.SendCoded(bodyData, bodySize, moreNow);
  }
  const std::size_t allowed = body.Allowed(bodySize);
  if (allowed > 0) length += body.Frame(head + length, bodyData, allowed);
  if (last) {
    std::memcpy(head + length, kLastChunk.data(), kLastChunk.size());
    length += kLastChunk.size();
  }
  if (SendResponseBytes(connection, head, length) < 0) return false;
  body.Count(allowed);
  return !body.Excess();
}

// How a stretch of the body's relay ended.
enum class Step {
  kDone,        // the program closed its output; the connection may go on
  kEnded,       // the program closed its output; the connection must end
  kCut,         // the client failed, the program wrote too much or fell silent
  kWait,        // the outbox holds enough, or a stream's bytes wait for its session to frame them
  kSourceWait,  // the source has nothing yet: the poller is to tell when it has
};

// Whether a program's Vary names Accept-Encoding already.
bool NamesAcceptEncoding(std::string_view vary) {
  for (std::size_t at = 0; at + kVaryAcceptEncoding.size() <= vary.size(); ++at) {
    if (EqualsIgnoreCase(vary.substr(at, kVaryAcceptEncoding.size()), kVaryAcceptEncoding)) return true;
  }
  return false;
}

// The answer breaks off: an HTTP/1.x client learns it from the connection's
// end, an HTTP/2 one from its stream's reset.
void BreakOff(Connection& connection, int requestsLeft) {
  connection.requestsLeft = requestsLeft;
  if (connection.exchange != nullptr) connection.exchange->cut = true;
}

bool ClientMustCatchUp(const Connection& connection) {
  // On an HTTP/2 stream: what its exchange holds for the session to frame.
  if (connection.exchange != nullptr) return connection.exchange->Queued() >= kRelayOutboxHigh;
  const Outbox& outbox = connection.outbox;
  return outbox.bytes.size() - outbox.bytesFrom + outbox.fileLeft >= kRelayOutboxHigh;
}

// On a stream the bytes leave only once its session frames them: when the
// program pauses, what it wrote goes out before the relay waits for more.
bool PausedOnStream(const Connection& connection, AnswerSource& output) {
  return connection.exchange != nullptr && connection.exchange->Queued() > 0 && !output.Ready();
}

// Reads the program's output and sends it on until the program or the
// client ends it, or the client lags behind, or (kSourceWait, with the
// socket in sourceWait) the source has nothing yet.
Step RelayBody(Connection& connection, AnswerSource& output, BodySender& body, Socket*& sourceWait) {
  const int timeoutMs = Config().timeout;
  char frame[kChunkLineRoom + kCgiReadChunk + 2];
  char* const chunk = frame + kChunkLineRoom;
  while (!ClientMustCatchUp(connection) && !PausedOnStream(connection, output)) {
    // What waits in the outbox goes first: the client must not wait for it
    // as long as the source may keep it waiting. (A stream's relay reads on:
    // its record is not what the poller watches.)
    sourceWait = connection.exchange == nullptr ? output.WouldWaitOn() : nullptr;
    if (sourceWait != nullptr) {
      if (!body.Flush()) return Step::kCut;
      return HasUnsent(connection) ? Step::kWait : Step::kSourceWait;
    }
    const long got = output.Read(chunk, kCgiReadChunk, timeoutMs);
    if (got == 0) {
      // What made the answer goes before its last bytes do: a responder's
      // connection is free for the client's next request at once.
      output.Release();
      return body.Finish() ? Step::kDone : Step::kEnded;
    }
    if (got < 0) {  // silent for the whole time-out
      body.Flush();
      ConsolePrintf("Connection from %s closed: the CGI program of %s wrote nothing for %d ms (%lld body bytes sent)\r\n",
                    connection.remoteAddress.c_str(), Printable(connection.uri).c_str(), timeoutMs,
                    connection.request.bytesSent);
      return Step::kCut;
    }
    if (!body.Send(chunk, static_cast<std::size_t>(got), output.Ready())) return Step::kCut;
  }
  return body.Flush() ? Step::kWait : Step::kCut;
}

}  // namespace

// A relay that waits for its client (the program's output unread while it
// waits) or for its source's bytes, and where the body stands.
struct CgiRelay {
  std::unique_ptr<AnswerSource> source;
  BodySender body;
  Socket* sourceWait = nullptr;          // what it waits on for its source; null: the client
  std::int64_t sourceEndsMs = kNoDeadline;  // when the source has been silent for Timeout
};

Socket* CgiRelaySourceWait(const Connection& connection, std::int64_t& untilMs) {
  const CgiRelay* relay = connection.cgiRelay.get();
  if (relay == nullptr || relay->sourceWait == nullptr) return nullptr;
  untilMs = relay->sourceEndsMs;
  return relay->sourceWait;
}

void CgiRelayEnd::operator()(CgiRelay* relay) const {
  relay->source->Abandon();  // a relay that ends unfinished ends its program
  delete relay;
  ReleaseCgiPlace();
}

int ContinueCgiRelay(Connection& connection) {
  CgiRelay& relay = *connection.cgiRelay;
  const long long sentBefore = connection.request.bytesSent;
  Socket* sourceWait = nullptr;
  Step step = RelayBody(connection, *relay.source, relay.body, sourceWait);
  if (step == Step::kWait) {
    relay.sourceWait = nullptr;
    return kSendWait;
  }
  if (step == Step::kSourceWait) {
    const std::int64_t now = MonotonicMs();
    // Bytes relayed, or a wait that was for the client, start the silence anew.
    if (relay.sourceWait == nullptr || connection.request.bytesSent != sentBefore) {
      relay.sourceEndsMs = Config().timeout > 0 ? now + Config().timeout : kNoDeadline;
    }
    relay.sourceWait = sourceWait;
    if (now < relay.sourceEndsMs) return kRelaySourceWait;
    ConsolePrintf("Connection from %s closed: the responder of %s wrote nothing for %d ms (%lld body bytes sent)\r\n",
                  connection.remoteAddress.c_str(), Printable(connection.uri).c_str(), Config().timeout,
                  connection.request.bytesSent);
    step = Step::kCut;
  }
  // The request was counted off when its answer began: an answer that cannot
  // be followed by another ends the connection.
  if (step != Step::kDone) BreakOff(connection, 0);
  if (step != Step::kCut) relay.source->Release();  // it closed its output: reaped, not killed
  connection.cgiRelay.reset();
  return HasUnsent(connection) ? kSendWait : 1;
}

namespace {

// The relay waits with the connection until the client has taken what the
// outbox holds, or (with sourceWait) until its source has bytes there; its
// worker goes. false without memory for it.
bool ParkRelay(Connection& connection, std::unique_ptr<AnswerSource>& source, BodySender& body,
               Socket* sourceWait) {
  auto* relay = new (std::nothrow) CgiRelay{std::move(source), std::move(body)};
  if (relay == nullptr) return false;
  if (sourceWait != nullptr) {
    relay->sourceWait = sourceWait;
    const int timeoutMs = Config().timeout;
    relay->sourceEndsMs = timeoutMs > 0 ? MonotonicMs() + timeoutMs : kNoDeadline;
  }
  connection.cgiRelay.reset(relay);
  return true;
}

// A CGI program's output pipe.
class PipeSource final : public AnswerSource {
 public:
  PipeSource(PipeEnd& output, ChildProcess& child) : child_(std::move(child)), output_(std::move(output)) {}
  long Read(char* buffer, std::size_t size, int timeoutMs) override { return output_.Read(buffer, size, timeoutMs); }
  bool AtEnd() override { return output_.AtEnd(); }
  bool Ready() override { return output_.Readable(); }
  void Abandon() override { child_.Kill(); }
  void Release() override {
    output_.Close();
    child_.Release();
  }

 private:
  // Destroyed in reverse order: the output, then the child is reaped.
  ChildProcess child_;
  PipeEnd output_;
};

}  // namespace

int RelayCgiOutput(Connection& connection, PipeEnd& stdoutRead, ChildProcess& child) {
  std::unique_ptr<AnswerSource> source(new (std::nothrow) PipeSource(stdoutRead, child));
  if (source == nullptr) {
    child.Kill();
    connection.request.status = kInternalError;
    return -1;
  }
  return RelayAnswer(connection, std::move(source));
}

int RelayAnswer(Connection& connection, std::unique_ptr<AnswerSource> owned) {
  AnswerSource& stdoutRead = *owned;
  AnswerSource& child = *owned;
  Request& request = connection.request;
  const int timeoutMs = Config().timeout;
  const bool limited = timeoutMs > 0;
  // The head must be complete within Timeout of this moment, however busily
  // the program writes; afterwards the program may be silent Timeout at most.
  const auto headDeadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);

  char frame[kChunkLineRoom + kCgiReadChunk + 2];
  char* const chunk = frame + kChunkLineRoom;
  char head[kCgiHeadSize];
  std::size_t headLength = 0;
  for (;;) {
    const long count = stdoutRead.Read(chunk, kCgiReadChunk, MillisecondsLeft(headDeadline, limited));
    if (count <= 0) return FailProgram(connection, stdoutRead);
    const std::size_t taken = std::min(static_cast<std::size_t>(count), kCgiHeadSize - headLength);
    std::memcpy(head + headLength, chunk, taken);
    const std::size_t end = FindCgiHeadEnd({head, headLength + taken}, headLength);
    if (end == 0) {
      headLength += taken;
      if (headLength == kCgiHeadSize) return FailProgram(connection, stdoutRead);
      if (limited && Clock::now() >= headDeadline) return FailProgram(connection, stdoutRead);
      continue;
    }
    const std::size_t bodyStart = end - headLength;  // in this read
    headLength = end;

    CgiAnswer answer;
    char fields[kCgiFieldsSize];
    int fieldsSize = ParseCgiHead({head, headLength}, answer, fields);
    if (fieldsSize < 0) return FailProgram(connection, stdoutRead);
    request.status = answer.code;
    // The answer compressed as it is relayed, in a compressor of its own: it
    // may wait for its client and go on on another thread.
    const auto written = [&] { return std::string_view(fields, static_cast<std::size_t>(fieldsSize)); };
    CompressChoice choice;
    std::unique_ptr<Compressor> compressor;
    if (ProgramAllowsCompression(answer, written())) {
      choice = ChooseCompression(connection, CgiFieldValue(written(), "Content-Type"), answer.contentLength);
      if ((request.accessFlags & ACCESS_NOCOMPRESS) != 0) choice = {};
      if (choice.coding != ContentCoding::Identity) compressor = Compressor::Take(choice.coding);
      if (compressor != nullptr && compressor->Begin(0) != 0) compressor.reset();
      if (compressor == nullptr) choice.coding = ContentCoding::Identity;
    }
    if (compressor != nullptr) {
      // Its length is the program's bytes, not the compressed ones.
      fieldsSize = static_cast<int>(DropCgiContentLength(fields, static_cast<std::size_t>(fieldsSize)));
      answer.contentLength = -1;
    }
    char date[kDateTextSize];
    FormatHttpDate(date);
    std::array<ResponseField, kMaxCgiResponseFields> storage;
    Response response(storage);
    MakeCgiResponse(answer, written(), date, response);
    if (compressor != nullptr) response.Add("Content-Encoding", CodingName(choice.coding));
    if (choice.varies && !NamesAcceptEncoding(CgiFieldValue(written(), "Vary"))) {
      response.Add("Vary", kVaryAcceptEncoding);
    }
    const Http1Plan plan = PlanAnswer(connection, response);
    const Framing framing = plan.framing;
    BodySender body(connection, framing, answer.contentLength);
    if (compressor != nullptr && plan.body) body.Compress(std::move(compressor));
    Compressor::Give(std::move(compressor));  // a HEAD answer's, unused
    // A program whose output has ended already: its whole chunked answer
    // goes in one send.
    const bool ended = framing == Framing::kChunked && stdoutRead.AtEnd();
    if (ended) child.Release();  // before the last bytes go, as in RelayBody
    if (!SendResponseHead(connection, response, plan, body, chunk + bodyStart,
                          static_cast<std::size_t>(count) - bodyStart, ended, !ended && stdoutRead.Ready())) {
      break;
    }
    if (ended) {
      child.Release();
      return 1;
    }
    if (framing == Framing::kNone) {
      child.Abandon();  // its body goes nowhere
      return 1;
    }
    Socket* sourceWait = nullptr;
    const Step step = RelayBody(connection, stdoutRead, body, sourceWait);
    if (step == Step::kDone || step == Step::kEnded) {
      if (step == Step::kEnded) BreakOff(connection, 1);
      child.Release();
      return 1;
    }
    if ((step == Step::kWait || step == Step::kSourceWait) &&
        ParkRelay(connection, owned, body, step == Step::kSourceWait ? sourceWait : nullptr)) {
      return 1;
    }
    break;
  }
  // The answer is cut short.
  child.Abandon();
  BreakOff(connection, 1);
  return 1;
}

}  // namespace halbek

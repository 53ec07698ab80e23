// The relay of a CGI program's output: its head rewritten into a well-formed
// one, its body framed for the request's protocol.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "content/cgi.h"
#include "content/cgi_head.h"
#include "http/date.h"
#include "http/response.h"
#include "platform/format.h"

namespace halbek {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kCgiReadChunk = 2047;  // bytes per read of the program's output
// Room before a read for the size line of a chunk ("7ff\r\n"), and after it
// for the chunk's CR LF.
constexpr std::size_t kChunkLineRoom = 8;
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr char kResponseHeadFormat[] = "HTTP/1.1 %.*s%s\r\nDate: %s\r\nServer: %s\r\nConnection: %s\r\n%s";
constexpr char kChunkedField[] = "Transfer-Encoding: chunked\r\n";
constexpr std::size_t kResponsePrefixSize = sizeof kResponseHeadFormat + kMaxCgiStatusText +
                                            kDateTextSize + sizeof kServerName + sizeof kChunkedField + 16;
static_assert(kResponsePrefixSize <= kMaxFormattedText);
static_assert(kCgiReadChunk < 0x1000, "the size line of a chunk has three hexadecimal digits at most");
constexpr int kInternalError = 500;

// How the body reaches the client.
enum class Framing {
  kNone,     // no body: a HEAD, 204 or 304
  kClose,    // up to the end of the connection (HTTP/1.0 and older)
  kLength,   // the program's own Content-Length
  kChunked,  // chunked transfer coding
};

// Milliseconds left until deadline, at least 1; 0 (no limit) without one.
int MillisecondsLeft(Clock::time_point deadline, bool limited) {
  if (!limited) return 0;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 1;
}

// The program failed before its head was complete: it and everything it
// started end, and the client gets a 500.
int FailProgram(Connection& connection, ChildProcess& child) {
  child.Kill();
  connection.request.status = kInternalError;
  connection.request.bytesSent = 0;
  return -1;
}

Framing ChooseFraming(const Connection& connection, const CgiAnswer& answer) {
  const Request& request = connection.request;
  if (request.method == kMethodHead || answer.code == 204 || answer.code == 304) return Framing::kNone;
  if (!IsVersionAbove10(request.version)) return Framing::kClose;
  return answer.contentLength >= 0 ? Framing::kLength : Framing::kChunked;
}

// Sends the body bytes of each read in the answer's framing.
class BodySender {
 public:
  BodySender(Connection& connection, Framing framing, long long length)
      : connection_(connection), framing_(framing), left_(length) {}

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
    const auto length = static_cast<std::size_t>(FormatText(line, sizeof line, "%zx\r\n", size));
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
  // after it. false when the relay must end.
  bool Send(char* data, std::size_t size) {
    size = Allowed(size);
    if (size > 0) {
      char* start = data - kChunkLineRoom;
      const std::size_t count = Frame(start, data, size);
      if (connection_.transport.SendAll(start, count) < 0) return false;
      Count(size);
    }
    return !excess_;
  }

  // The program closed its output: the end of a chunked body is sent; a body
  // shorter than its Content-Length leaves the client waiting, so the
  // connection ends.
  void Finish() {
    if (framing_ == Framing::kChunked && connection_.transport.SendAll(kLastChunk) < 0) {
      connection_.requestsLeft = 1;
    }
    if (framing_ == Framing::kLength && left_ > 0) connection_.requestsLeft = 1;
  }

 private:
  Connection& connection_;
  Framing framing_;
  long long left_;
  bool excess_ = false;
};

// Our status line and header lines, the program's fields and the first body
// bytes, in one send. false when the relay must end.
bool SendResponseHead(Connection& connection, const CgiAnswer& answer, Framing framing,
                      const char* fields, std::size_t fieldsSize, BodySender& body,
                      const char* bodyData, std::size_t bodySize) {
  char date[kDateTextSize];
  FormatHttpDate(date);
  const char* connectionText = "close";
  if (framing == Framing::kClose) {
    connection.requestsLeft = 1;
  } else {
    connectionText = ApplyKeepAliveRule(connection);
  }
  const std::string_view status = answer.statusText;
  char response[kResponsePrefixSize + kCgiFieldsSize + 2 + kChunkLineRoom + kCgiReadChunk + 2];
  std::size_t length = static_cast<std::size_t>(FormatText(
      response, kResponsePrefixSize, kResponseHeadFormat, static_cast<int>(status.size()),
      status.data(), status.size() == 3 ? " " : "", date, kServerName, connectionText,
      framing == Framing::kChunked ? kChunkedField : ""));
  std::memcpy(response + length, fields, fieldsSize);
  length += fieldsSize;
  std::memcpy(response + length, "\r\n", 2);
  length += 2;
  const std::size_t allowed = body.Allowed(bodySize);
  if (allowed > 0) length += body.Frame(response + length, bodyData, allowed);
  if (connection.transport.SendAll(response, length) < 0) return false;
  body.Count(allowed);
  return !body.Excess();
}

}  // namespace

int RelayCgiOutput(Connection& connection, PipeEnd& stdoutRead, ChildProcess& child) {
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
    if (count <= 0) return FailProgram(connection, child);
    const std::size_t taken = std::min(static_cast<std::size_t>(count), kCgiHeadSize - headLength);
    std::memcpy(head + headLength, chunk, taken);
    const std::size_t end = FindCgiHeadEnd({head, headLength + taken}, headLength);
    if (end == 0) {
      headLength += taken;
      if (headLength == kCgiHeadSize) return FailProgram(connection, child);
      if (limited && Clock::now() >= headDeadline) return FailProgram(connection, child);
      continue;
    }
    const std::size_t bodyStart = end - headLength;  // in this read
    headLength = end;

    CgiAnswer answer;
    char fields[kCgiFieldsSize];
    const int fieldsSize = ParseCgiHead({head, headLength}, answer, fields);
    if (fieldsSize < 0) return FailProgram(connection, child);
    request.status = answer.code;
    const Framing framing = ChooseFraming(connection, answer);
    BodySender body(connection, framing, answer.contentLength);
    if (!SendResponseHead(connection, answer, framing, fields, static_cast<std::size_t>(fieldsSize),
                          body, chunk + bodyStart, static_cast<std::size_t>(count) - bodyStart)) {
      break;
    }
    if (framing == Framing::kNone) {
      child.Kill();  // its body goes nowhere
      return 1;
    }
    for (;;) {
      const long got = stdoutRead.Read(chunk, kCgiReadChunk, timeoutMs);
      if (got == 0) {
        body.Finish();
        return 1;
      }
      if (got < 0) break;  // silent for the whole time-out
      if (!body.Send(chunk, static_cast<std::size_t>(got))) break;
    }
    break;
  }
  // The answer is cut short: the client learns it from the connection's end.
  child.Kill();
  connection.requestsLeft = 1;
  return 1;
}

}  // namespace halbek

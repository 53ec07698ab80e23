/*
 * Turns one connection's FastCGI answer into the byte stream a CGI relay reads. Advance drives the
 * decoder over received bytes: it keeps STDOUT as a view into the receive buffer, passes STDERR to
 * StderrLines and notes END_REQUEST. Read, Ready, AtEnd and WouldWaitOn each call Advance with a
 * different receive mode. GatherHead first collects the CGI head without waiting and strips
 * hop-by-hop fields, and Read serves head_ before any further STDOUT. Finish, acting once, returns
 * the connection to the pool or closes it and drops its place.
 */
#include "content/fastcgi_source.h"

#include <algorithm>
#include <cstring>

#include "config/ascii.h"
#include "config/printable.h"
#include "content/cgi_head.h"
#include "content/fastcgi_pool.h"
#include "platform/console.h"

namespace halbek {

namespace {

// A STDERR line longer than this goes to the console in pieces.
constexpr std::size_t kStderrLine = 1024;

// Fields of one connection's hop, which an answer may not set for the
// client's.
constexpr std::string_view kHopByHopFields[] = {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer",
                                                "Upgrade", "Proxy-Connection", "Proxy-Authenticate",
                                                "Proxy-Authorization"};

// A line without a colon is kept; the name is trimmed and compared without regard to case.
bool IsHopByHop(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = TrimBlanks(line.substr(0, colon));
  return std::any_of(std::begin(kHopByHopFields), std::end(kHopByHopFields),
                     [name](std::string_view field) { return EqualsIgnoreCase(name, field); });
}

// The head without its hop-by-hop lines; the rest as it came.
std::string WithoutHopByHop(std::string_view head) {
  std::string kept;
  kept.reserve(head.size());
  while (!head.empty()) {
    // Each line keeps its newline. When find gives npos, min(npos, size - 1) + 1 equals size, so a
    // last line without a newline runs to the end.
    const std::size_t end = std::min(head.find('\n'), head.size() - 1) + 1;
    const std::string_view line = head.substr(0, end);
    if (!IsHopByHop(line)) kept.append(line);
    head.remove_prefix(end);
  }
  return kept;
}

}  // namespace

void StderrLines::Take(std::string_view data) {
  while (!data.empty()) {
    const std::size_t newline = data.find('\n');
    const std::string_view part = data.substr(0, newline);
    // line_ never grows past kStderrLine, so this subtraction cannot wrap.
    const std::size_t room = kStderrLine - line_.size();
    line_.append(part.substr(0, room));
    // A part that fits and has no newline waits in line_ for the next data.
    if (newline == std::string_view::npos && part.size() <= room) return;
    Flush();
    // Skips what was appended, plus the newline when the line fit. For example, a 1500-byte line
    // prints as 1024 bytes and then 476, and the second piece is flushed at its newline.
    data.remove_prefix(std::min(part.size(), room) + (newline != std::string_view::npos && part.size() <= room));
  }
}

void StderrLines::Flush() {
  if (line_.empty()) return;
  // A CRLF ending loses its CR as well.
  if (line_.back() == '\r') line_.pop_back();
  ConsolePrintf("%s: %s\r\n", script_.c_str(), Printable(line_).c_str());
  line_.clear();
}

void ResponderSource::Restart() {
  // The pool place is kept: holdsPlace_ is left as it is.
  socket_.Close();
  decoder_ = FcgiDecoder();
  pending_ = stdoutLeft_ = {};
  head_.clear();
  headEnd_ = 0;
  headFrom_ = 0;
  ended_ = failed_ = reusable_ = received_ = false;
}

bool ResponderSource::GatherHead() {
  while (headEnd_ == 0 && head_.size() < kCgiHeadSize) {
    if (!Advance(Receive::kNoWait, 0)) return false;
    // Advance returns true with no STDOUT only when the answer ended or failed.
    if (stdoutLeft_.empty()) break;  // ended or failed
    const std::size_t from = head_.size();
    const std::size_t take = std::min(stdoutLeft_.size(), kCgiHeadSize - from);
    head_.append(stdoutLeft_.substr(0, take));
    stdoutLeft_.remove_prefix(take);
    headEnd_ = FindCgiHeadEnd(head_, from);
  }
  if (headEnd_ != 0) {
    // Only the head is filtered; body bytes gathered with it stay as received. A head that filled
    // its room without an end goes out unchanged.
    head_ = WithoutHopByHop(std::string_view(head_).substr(0, headEnd_)) + head_.substr(headEnd_);
  }
  return true;
}

long ResponderSource::Read(char* buffer, std::size_t size, int timeoutMs) {
  if (headFrom_ < head_.size()) {
    const std::size_t count = std::min(size, head_.size() - headFrom_);
    std::memcpy(buffer, head_.data() + headFrom_, count);
    headFrom_ += count;
    return static_cast<long>(count);
  }
  // With kWait, Advance never returns false; an error or time-out sets failed_ instead.
  Advance(Receive::kWait, timeoutMs);
  if (failed_) return -1;
  if (!stdoutLeft_.empty()) {
    const std::size_t count = std::min(size, stdoutLeft_.size());
    std::memcpy(buffer, stdoutLeft_.data(), count);
    stdoutLeft_.remove_prefix(count);
    return static_cast<long>(count);
  }
  return 0;  // ended
}

bool ResponderSource::AtEnd() {
  Advance(Receive::kNone, 0);
  // kNone decodes only what is already buffered, so an END_REQUEST that arrived with earlier bytes
  // is noticed without receiving.
  return headFrom_ == head_.size() && ended_ && stdoutLeft_.empty();
}

bool ResponderSource::Ready() {
  if (headFrom_ < head_.size()) return true;
  Advance(Receive::kNoWait, 0);
  return !stdoutLeft_.empty();
}

Socket* ResponderSource::WouldWaitOn() {
  if (headFrom_ < head_.size()) return nullptr;
  // Null when bytes or the end can be had without waiting; otherwise the socket to wait on for
  // readability.
  return Advance(Receive::kNoWait, 0) ? nullptr : &socket_;
}

bool ResponderSource::Advance(Receive how, int timeoutMs) {
  while (stdoutLeft_.empty() && !ended_ && !failed_) {
    const FcgiPiece piece = decoder_.Next(pending_);
    switch (piece.kind) {
      case FcgiPiece::Kind::kMore: {
        // With kNone or a closed socket, stops once everything buffered is decoded, reporting
        // nothing new.
        if (how == Receive::kNone || !socket_.IsOpen()) return true;
        long got;
        if (how == Receive::kNoWait) {
          got = socket_.ReceiveSome(input_, sizeof input_);
          if (got == kSocketWouldWait) return false;
        } else {
          socket_.SetReceiveTimeout(timeoutMs);
          got = socket_.Receive(input_, sizeof input_);
        }
        // Zero (closed) and negative (error or time-out) both fail the answer.
        if (got <= 0) {
          failed_ = true;  // the responder went away, or fell silent, mid-answer
          return true;
        }
        received_ = true;
        // input_ is refilled only here, after kMore showed pending_ consumed, and the loop runs
        // only while stdoutLeft_ is empty; so no view into it is overwritten.
        pending_ = std::string_view(input_, static_cast<std::size_t>(got));
        break;
      }
      case FcgiPiece::Kind::kError: failed_ = true; return true;
      case FcgiPiece::Kind::kContent:
        // Pieces for another request id are ignored.
        if (piece.requestId != kRequestId) break;
        if (piece.type == kFcgiStdout) stdoutLeft_ = piece.data;
        if (piece.type == kFcgiStderr) stderr_.Take(piece.data);
        break;
      case FcgiPiece::Kind::kRecord:
        if (piece.type != kFcgiEndRequest || piece.requestId != kRequestId) break;  // others are passed over
        ended_ = true;
        // The protocol status is the body's fifth byte; nothing may follow.
        reusable_ = piece.data.size() == 8 && static_cast<std::uint8_t>(piece.data[4]) == kFcgiRequestComplete &&
                    pending_.empty() && decoder_.AtBoundary();
        break;
    }
  }
  return true;
}

void ResponderSource::Finish(bool keep) {
  stderr_.Flush();
  // holdsPlace_ makes the pool step happen once: after Release, the destructor's Abandon only
  // flushes STDERR.
  if (!holdsPlace_) return;
  holdsPlace_ = false;
  if (keep && socket_.IsOpen()) {
    Pool().PutBack(address_, socket_);
    return;
  }
  socket_.Close();
  Pool().Drop(address_);
}

}  // namespace halbek

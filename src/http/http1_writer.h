// The HTTP/1.x writer: a Response as a status line, its fields and a framed
// body on the connection.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/connection.h"
#include "http/response_model.h"

namespace halbek {

// How the body follows the head.
enum class Http1Framing : std::uint8_t {
  kNone,     // no body: a HEAD answer, 204, 304, or a body source of none
  kLength,   // exactly the Content-Length announced
  kChunked,  // chunked transfer coding (a produced body of unknown length, to HTTP/1.1)
  kClose,    // up to the connection's end (an HTTP/1.0 answer, or a produced body to HTTP/1.0),
             // or, on an HTTP/2 stream, as it comes: its session frames it
};

// What the writer chose for one answer on one connection.
struct Http1Plan {
  bool head = true;  // false: a request line without a protocol gets the body alone
  bool body = true;  // whether body bytes follow (a body source of none has none to give)
  Http1Framing framing = Http1Framing::kLength;
  std::string_view connection;  // the Connection field's value
};

// Chooses head, framing and keep-alive value for the request being answered;
// may set requestsLeft (the keep-alive rule, or 1 for a body up to the
// connection's end).
Http1Plan PlanHttp1(Connection& connection, const Response& response);

// PlanHttp1, but for a stream of an HTTP/2 connection: its head goes to the
// exchange now, and the plan has none to write; a body is sent as it is,
// up to its length or its end (kLength or kClose).
Http1Plan PlanAnswer(Connection& connection, const Response& response);

// What WriteHttp1Head returns for a head that does not fit.
inline constexpr std::size_t kHttp1HeadTooLarge = static_cast<std::size_t>(-1);

// The head's size, and the head itself ("HTTP/1.1 200 OK\r\n...\r\n\r\n")
// written to out in one pass: its size, or kHttp1HeadTooLarge when it does
// not fit in capacity bytes. Both 0 when the plan has no head.
std::size_t Http1HeadSize(const Response& response, const Http1Plan& plan);
std::size_t WriteHttp1Head(const Response& response, const Http1Plan& plan, char* out, std::size_t capacity);

// What SendHttp1Response did.
enum class Http1Sent {
  kDone,     // everything went out or waits in the outbox
  kFailed,   // a send failed or the client went away (the head may be out)
  kNothing,  // the body's file could not be read at all: nothing was sent
};

// Writes the head, then a body of none, bytes or a file range (the others
// are produced by their handler after the head). Bytes go out with the head
// in one send, and so does the first part of a file range that starts at
// the file's start; body bytes sent are added to bytesSent. A file range
// that breaks off ends the connection (requestsLeft 1), and a send that
// fails for a file records status 200, as the log has always had it.
Http1Sent SendHttp1Response(Connection& connection, const Response& response);

}  // namespace halbek

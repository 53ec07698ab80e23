// The response model and its HTTP/1.x writer: the plan (head, body,
// framing, keep-alive value) for each kind of answer and request, and the
// head's bytes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "content/cgi_head.h"
#include "http/http1_writer.h"
#include "http/response_model.h"

namespace halbek {
namespace {

// A version of zero marks a request line sent with no protocol; in the plans below such a request
// gets the bytes alone unless the response asks for a head anyway.
constexpr std::uint32_t k09 = 0;
constexpr std::uint32_t k10 = MakeVersion(1, 0);
constexpr std::uint32_t k11 = MakeVersion(1, 1);

// Every head these tests check passes through here, so each one also checks two things:
// Http1HeadSize counts exactly the bytes WriteHttp1Head writes, and a buffer one byte short is
// refused with kHttp1HeadTooLarge.
std::string Head(const Response& response, const Http1Plan& plan) {
  std::string out(Http1HeadSize(response, plan), '\0');
  EXPECT_EQ(WriteHttp1Head(response, plan, out.data(), out.size()), out.size())
      << "the size counted is the size written";
  // An empty head has no shorter buffer to try, and out.size() - 1 would wrap to the largest
  // size_t.
  if (!out.empty()) {
    std::string shorter(out.size() - 1, '\0');
    EXPECT_EQ(WriteHttp1Head(response, plan, shorter.data(), shorter.size()), kHttp1HeadTooLarge);
  }
  return out;
}

// The framings are compared as names so that a failing row prints words instead of enum numbers;
// "?" covers a value outside the four cases.
const char* FramingName(Http1Framing framing) {
  switch (framing) {
    case Http1Framing::kNone: return "none";
    case Http1Framing::kLength: return "length";
    case Http1Framing::kChunked: return "chunked";
    case Http1Framing::kClose: return "close";
  }
  return "?";
}

TEST(Http1Writer, PlansHeadBodyFramingAndKeepAlive) {
  struct Case {
    const char* what;
    BodyKind kind;
    std::int64_t length;
    int method;
    std::uint32_t version;
    int code;
    bool http10;
    bool headWithoutVersion;
    KeepAlive keepAlive;
    const char* connectionHeader;
    bool head;
    bool body;
    Http1Framing framing;
    const char* connection;
    int requestsLeft;  // after the plan, from 100
  };
  using enum BodyKind;
  // In these rows, answers planned by kByCountdown keep the connection even on HTTP/1.0 or with no
  // protocol, while kByRule answers to HTTP/1.0 without a keep-alive header close.
  constexpr auto kRule = KeepAlive::kByRule;
  constexpr auto kCountdown = KeepAlive::kByCountdown;
  const Case cases[] = {
      {"a file to HTTP/1.1", kFile, 10, kMethodGet, k11, 200, false, false, kRule, nullptr, true, true,
       Http1Framing::kLength, "Keep-Alive", 100},
      {"a file to HTTP/1.0", kFile, 10, kMethodGet, k10, 200, false, false, kRule, nullptr, true, true,
       Http1Framing::kLength, "Close", 1},
      {"a file to HTTP/1.0 with keep-alive", kFile, 10, kMethodGet, k10, 200, false, false, kRule, "Keep-Alive",
       true, true, Http1Framing::kLength, "Keep-Alive", 100},
      {"a HEAD of a file", kFile, 10, kMethodHead, k11, 200, false, false, kRule, nullptr, true, false,
       Http1Framing::kNone, "Keep-Alive", 100},
      {"a file without a protocol: bytes alone", kFile, 10, kMethodGet, k09, 200, false, false, kRule, nullptr,
       false, true, Http1Framing::kLength, "Close", 1},
      {"a HEAD without a protocol still gets the bytes", kFile, 10, kMethodHead, k09, 200, false, false, kRule,
       nullptr, false, true, Http1Framing::kLength, "Close", 1},
      {"a 304", kNone, 0, kMethodGet, k11, 304, false, true, kRule, nullptr, true, false, Http1Framing::kNone,
       "Keep-Alive", 100},
      {"a redirect to HTTP/1.0 keeps the countdown", kBytes, 5, kMethodGet, k10, 302, false, true, kCountdown,
       nullptr, true, true, Http1Framing::kLength, "Keep-Alive", 100},
      {"a redirect without a protocol gets its head", kBytes, 5, kMethodGet, k09, 302, false, true, kCountdown,
       nullptr, true, true, Http1Framing::kLength, "Keep-Alive", 100},
      {"a program's answer of unknown length to HTTP/1.1", kPipe, -1, kMethodGet, k11, 200, false, true, kRule,
       nullptr, true, true, Http1Framing::kChunked, "Keep-Alive", 100},
      {"a program's answer with its length", kPipe, 5, kMethodGet, k11, 200, false, true, kRule, nullptr, true,
       true, Http1Framing::kLength, "Keep-Alive", 100},
      {"a program's answer to HTTP/1.0 ends with the connection", kPipe, 5, kMethodGet, k10, 200, false, true,
       kRule, "keep-alive", true, true, Http1Framing::kClose, "close", 1},
      {"a program's answer without a protocol", kPipe, -1, kMethodGet, k09, 200, false, true, kRule, nullptr,
       true, true, Http1Framing::kClose, "close", 1},
      {"a program's 204", kPipe, -1, kMethodGet, k11, 204, false, true, kRule, nullptr, true, false,
       Http1Framing::kNone, "Keep-Alive", 100},
      {"a program's HEAD on HTTP/1.0", kPipe, -1, kMethodHead, k10, 200, false, true, kRule, nullptr, true, false,
       Http1Framing::kNone, "Close", 1},
      {"a listing", kStream, -1, kMethodGet, k11, 200, true, true, kRule, nullptr, true, true,
       Http1Framing::kClose, "close", 1},
      {"a listing's HEAD", kStream, -1, kMethodHead, k11, 200, true, true, kRule, nullptr, true, false,
       Http1Framing::kClose, "close", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh connection for each row, so the countdown read at the end reflects only this row's
    // plan.
    Connection connection;
    connection.requestsLeft = 100;
    connection.request.method = c.method;
    connection.request.version = c.version;
    connection.request.connectionHeader = c.connectionHeader;
    ResponseFields fields;
    Response response(fields);
    response.code = c.code;
    response.body = BodySource::Produced(c.kind, c.length);
    response.http10 = c.http10;
    response.headWithoutVersion = c.headWithoutVersion;
    response.keepAlive = c.keepAlive;
    // PlanHttp1 returns the plan and may also lower connection.requestsLeft, which is why the
    // countdown is checked after the call.
    const Http1Plan plan = PlanHttp1(connection, response);
    EXPECT_EQ(plan.head, c.head);
    EXPECT_EQ(plan.body, c.body);
    EXPECT_STREQ(FramingName(plan.framing), FramingName(c.framing));
    EXPECT_EQ(plan.connection, c.connection);
    EXPECT_EQ(connection.requestsLeft, c.requestsLeft);
  }
}

// Fields come out in the order they were added. A kContentLength field given no value is written
// with the body's length, 11 bytes for the page. A kConnection field takes the plan's connection
// text, and a kChunked field appears only when the plan frames the body as chunked. A field with
// an empty value is still written, as its name, a colon and a space.
TEST(Http1Writer, WritesTheStatusLineAndFieldsInTheirOrder) {
  const std::string_view page = "<p>gone</p>";
  ResponseFields fields;
  Response response(fields);
  response.code = 404;
  response.reason = "Not Found";
  response.body = BodySource::Bytes(page);
  response.Add("Server", "halbek/4.6");
  response.Add("Content-Length", {}, FieldRole::kContentLength);
  response.Add("Transfer-Encoding", "chunked", FieldRole::kChunked);
  response.Add("Connection", {}, FieldRole::kConnection);
  response.Add("X-Last", "");

  // The members, in order: head, body, framing, connection.
  Http1Plan plan{true, true, Http1Framing::kLength, "Close"};
  EXPECT_EQ(Head(response, plan),
            "HTTP/1.1 404 Not Found\r\nServer: halbek/4.6\r\nContent-Length: 11\r\nConnection: Close\r\n"
            "X-Last: \r\n\r\n");
  // Chunked: the Transfer-Encoding field stands where it was put.
  plan.framing = Http1Framing::kChunked;
  EXPECT_EQ(Head(response, plan),
            "HTTP/1.1 404 Not Found\r\nServer: halbek/4.6\r\nContent-Length: 11\r\nTransfer-Encoding: chunked\r\n"
            "Connection: Close\r\nX-Last: \r\n\r\n");
  // No head at all: a request line without a protocol.
  plan.head = false;
  // With no head planned the size is zero, so Head() is not used here.
  EXPECT_EQ(Http1HeadSize(response, plan), 0u);
}

// The version comes from http10, and the reason is written exactly as given, whether empty or with
// inner double spaces. The space after the code stays even when there is no reason.
TEST(Http1Writer, StatusLinesOfEveryShape) {
  struct Case {
    int code;
    std::string_view reason;
    bool http10;
    std::string_view line;
  };
  const Case cases[] = {
      {200, "OK", false, "HTTP/1.1 200 OK\r\n"},
      {200, "OK", true, "HTTP/1.0 200 OK\r\n"},
      {418, "", false, "HTTP/1.1 418 \r\n"},  // a program's Status with a code alone
      {599, "Odd  reason", false, "HTTP/1.1 599 Odd  reason\r\n"},
  };
  for (const Case& c : cases) {
    ResponseFields fields;
    Response response(fields);
    response.code = c.code;
    response.reason = c.reason;
    response.http10 = c.http10;
    // With no fields, the status line is followed at once by the blank line that ends the head.
    EXPECT_EQ(Head(response, Http1Plan{}), std::string(c.line) + "\r\n");
  }
}

// A response with no code set is written as 200 OK. The empty kContentLength field takes the
// body's length, here above 32 bits. A field given its own text keeps it unchanged, along with its
// name's case and its leading zeros.
TEST(Http1Writer, ContentLengthIsTheGivenTextOrTheBodyLength) {
  ResponseFields fields;
  Response response(fields);
  response.body = BodySource::Produced(BodyKind::kFile, 5000000000LL);
  response.Add("Content-Length", {}, FieldRole::kContentLength);
  response.Add("content-length", "007", FieldRole::kContentLength);
  EXPECT_EQ(Head(response, Http1Plan{}),
            "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\ncontent-length: 007\r\n\r\n");
}

// The Response holds as many fields as the storage it is given: Add returns false once both slots
// are taken, and the refused field is not kept.
TEST(Http1Writer, FieldsStopAtTheStorage) {
  std::array<ResponseField, 2> storage;
  Response response(storage);
  EXPECT_TRUE(response.Add("A", "1"));
  EXPECT_TRUE(response.Add("B", "2"));
  EXPECT_FALSE(response.Add("C", "3"));
  EXPECT_EQ(response.Fields().size(), 2u);
}

// Text that starts with a three-digit code is split into the code and the reason after the space,
// and a code alone gives an empty reason. Two digits, or a non-digit inside the code, fail, and in
// those rows code and reason stay at their starting 0 and empty.
TEST(ResponseModel, SplitsStatusTexts) {
  struct Case {
    std::string_view text;
    bool ok;
    int code;
    std::string_view reason;
  };
  const Case cases[] = {
      {"404 Not Found", true, 404, "Not Found"}, {"418", true, 418, ""},  {"200 OK", true, 200, "OK"},
      {"20", false, 0, ""},                      {"2x0 OK", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    int code = 0;
    std::string_view reason;
    EXPECT_EQ(SplitStatusText(c.text, code, reason), c.ok);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(reason, c.reason);
  }
}

// A program's head, as ParseCgiHead leaves it, becomes the answer the
// relay always sent: our Date, Server, Connection, the chunked field when
// chunked, then the program's fields as it ordered them.
TEST(CgiResponse, CarriesTheProgramsFieldsBehindOurs) {
  // The lines end with a bare LF. The Status field becomes the code and reason, and the blanks
  // around " one " are dropped. The content-length of 4 gives the body a known length, so the plan
  // frames it by length.
  const std::string_view head = "Status: 404 Not Found\nX-A:  one \ncontent-length: 4\nSet-Cookie: a=b\n\n";
  CgiAnswer answer;
  // ParseCgiHead writes the program's fields into this buffer and returns how many bytes it used,
  // above zero on success; MakeCgiResponse then reads the fields from that span.
  char written[kCgiFieldsSize];
  const int size = ParseCgiHead(head, answer, written);
  ASSERT_GT(size, 0);
  std::array<ResponseField, kMaxCgiResponseFields> storage;
  Response response(storage);
  // The date text is passed in and is written as the Date field, ahead of the program's own
  // fields.
  MakeCgiResponse(answer, {written, static_cast<std::size_t>(size)}, "Sun, 13 Dec 2026 10:00:00 GMT", response);
  EXPECT_EQ(response.code, 404);
  EXPECT_EQ(response.body.length, 4);

  Connection connection;
  connection.requestsLeft = 100;
  connection.request.method = kMethodGet;
  connection.request.version = k11;
  const Http1Plan plan = PlanHttp1(connection, response);
  EXPECT_EQ(plan.framing, Http1Framing::kLength);
  EXPECT_EQ(Head(response, plan),
            "HTTP/1.1 404 Not Found\r\nDate: Sun, 13 Dec 2026 10:00:00 GMT\r\nServer: halbek/4.6\r\n"
            "Connection: Keep-Alive\r\nX-A: one\r\ncontent-length: 4\r\nSet-Cookie: a=b\r\n\r\n");

  // The most fields a head can hold all fit.
  std::string many;
  // Each pass adds a 3-byte field line. The loop stops when one more line plus the closing newline
  // would pass kCgiHeadSize - 1 bytes, so the head holds as many such fields as it can.
  for (std::size_t i = 0; many.size() + 4 <= kCgiHeadSize - 1; ++i) many += "X:\n";
  many += "\n";
  const int manySize = ParseCgiHead(many, answer, written);
  ASSERT_GT(manySize, 0);
  std::array<ResponseField, kMaxCgiResponseFields> manyStorage;
  Response manyResponse(manyStorage);
  MakeCgiResponse(answer, {written, static_cast<std::size_t>(manySize)}, "d", manyResponse);
  // The final newline is one byte and every field line is three, so (size - 1) / 3 counts the
  // program's fields. The 4 are the fields placed ahead of them, and all of them must fit in
  // kMaxCgiResponseFields.
  EXPECT_EQ(manyResponse.Fields().size(), 4 + (many.size() - 1) / 3);
}

}  // namespace
}  // namespace halbek

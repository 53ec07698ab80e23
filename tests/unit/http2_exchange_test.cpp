// A stream's exchange: the head an HTTP/2 stream carries (no field of an
// HTTP/1.x connection, names in lower case, the length filled in), whether a
// body follows, and the body kept as pieces in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/connection.h"
#include "http/exchange.h"
#include "http/http1_writer.h"
#include "http/send.h"

namespace halbek {
namespace {

std::vector<std::string> FieldLines(const Exchange& exchange) {
  std::vector<std::string> lines;
  for (const ExchangeField& field : exchange.fields) {
    lines.push_back(exchange.fieldText.substr(field.nameAt, field.nameLength) + ": " +
                    exchange.fieldText.substr(field.valueAt, field.valueLength));
  }
  return lines;
}

struct Stream {
  Connection record;
  Exchange exchange;
  Stream() { record.exchange = &exchange; }
};

TEST(Http2Exchange, HeadLeavesOutConnectionFieldsAndKnowsWhenABodyFollows) {
  struct Case {
    int line;
    int method;
    int code;
    BodySource body;
    std::vector<std::string> fields;
    bool bodyFollows;
  };
  const std::string_view page = "<p>x</p>";
  const Case cases[] = {
      {__LINE__, kMethodGet, 200, BodySource::Bytes(page),
       {"server: halbek/4.6", "content-length: 8", "x-program: Kept"}, true},
      {__LINE__, kMethodHead, 200, BodySource::Announced(8),
       {"server: halbek/4.6", "content-length: 8", "x-program: Kept"}, false},
      {__LINE__, kMethodGet, 304, BodySource::Announced(8),
       {"server: halbek/4.6", "content-length: 8", "x-program: Kept"}, false},
      // A produced body of unknown length: no length, and DATA up to the stream's end.
      {__LINE__, kMethodGet, 200, BodySource::Produced(BodyKind::kStream, -1),
       {"server: halbek/4.6", "x-program: Kept"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Stream stream;
    stream.record.request.method = c.method;
    ResponseFields storage;
    Response response(storage);
    response.code = c.code;
    response.body = c.body;
    response.Add("Server", "halbek/4.6");
    response.Add("Content-Length", {}, FieldRole::kContentLength);
    response.Add("Connection", {}, FieldRole::kConnection);
    response.Add("Transfer-Encoding", "chunked", FieldRole::kChunked);
    // What a program may name among its own fields.
    response.Add("Keep-Alive", "timeout=5");
    response.Add("transfer-encoding", "chunked");
    response.Add("X-Program", "Kept");
    EXPECT_EQ(GiveExchangeHead(stream.record, response), c.bodyFollows);
    EXPECT_EQ(stream.exchange.code, c.code);
    EXPECT_EQ(FieldLines(stream.exchange), c.fields);
  }
}

TEST(Http2Exchange, BodyIsKeptInOrderAndCounted) {
  Stream stream;
  stream.record.request.method = kMethodGet;
  std::string bytes = "first";
  ResponseFields storage;
  Response response(storage);
  response.body = BodySource::Bytes(bytes);
  EXPECT_EQ(SendHttp1Response(stream.record, response), Http1Sent::kDone);
  bytes = "XXXXX";  // the handler's buffer goes away: the exchange has its own copy
  // Later pieces from the handler join the bytes before them.
  EXPECT_EQ(SendResponseBytes(stream.record, " second"), 7);
  ASSERT_EQ(stream.exchange.pieces.size(), 1u);
  EXPECT_EQ(stream.exchange.pieces.front().bytes, "first second");
  EXPECT_EQ(stream.exchange.Queued(), 12u);
  EXPECT_EQ(stream.record.request.bytesSent, 5);

  Stream head;
  head.record.request.method = kMethodHead;
  EXPECT_EQ(SendHttp1Response(head.record, response), Http1Sent::kDone);
  EXPECT_TRUE(head.exchange.pieces.empty());
  EXPECT_EQ(head.record.request.bytesSent, 0);
}

}  // namespace
}  // namespace halbek

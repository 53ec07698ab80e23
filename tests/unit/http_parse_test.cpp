// Request line and header parsing, in place.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "http/parse.h"

namespace halbek {
namespace {

constexpr int kRequestsLeft = 100;

int Parse(std::string& head, Connection& connection) {
  connection.requestsLeft = kRequestsLeft;
  return ParseRequest(head.data(), connection);
}

int ParseHeaders(const std::string& headers, std::string& head, Connection& connection) {
  head = "GET / HTTP/1.1\r\n" + headers + "\r\n\r\n";
  return Parse(head, connection);
}

void ExpectText(const char* actual, const char* expected) {
  if (expected == nullptr) {
    EXPECT_EQ(actual, nullptr);
  } else {
    ASSERT_NE(actual, nullptr);
    EXPECT_STREQ(actual, expected);
  }
}

struct RequestLineCase {
  int line;
  std::string text;
  int result;
  int status;
  int method;
  const char* uri;
  const char* query;  // null: no query string
  const char* protocol;
  std::uint32_t version;
};

TEST(ParseRequestLine, Table) {
  const std::string target2048 = "/" + std::string(kMaxRequestTarget - 1, 't');
  const std::string query2048(kMaxQueryString, 'q');
  const RequestLineCase cases[] = {
      {__LINE__, "GET / HTTP/1.1", 1, 0, kMethodGet, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET /a?b=c HTTP/1.0", 1, 0, kMethodGet, "/a", "b=c", "HTTP/1.0", MakeVersion(1, 0)},
      {__LINE__, "GET /a? HTTP/1.0", 1, 0, kMethodGet, "/a", nullptr, "HTTP/1.0", MakeVersion(1, 0)},
      {__LINE__, "GET /a?", 1, 0, kMethodGet, "/a", "", nullptr, 0},
      {__LINE__, "GET /a?b=c", 1, 0, kMethodGet, "/a", "b=c", nullptr, 0},
      {__LINE__, "GET /", 1, 0, kMethodGet, "/", nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.1\r", 1, 0, kMethodGet, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "HEAD / HTTP/1.1", 1, 0, kMethodHead, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "POST / HTTP/1.1", 1, 0, kMethodPost, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "get / HTTP/1.1", 1, 0, kMethodOther, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "DELETE / HTTP/1.1", 1, 0, kMethodOther, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET  HTTP/1.1", 1, 0, kMethodGet, "", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET /%41+b HTTP/1.1", 1, 0, kMethodGet, "/%41+b", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET / HTTP/12.345", 1, 0, kMethodGet, "/", nullptr, "HTTP/12.345", MakeVersion(12, 345)},
      {__LINE__, "GET / HTTP/65537.2", 1, 0, kMethodGet, "/", nullptr, "HTTP/65537.2", MakeVersion(1, 2)},
      {__LINE__, "GET / HTTP/0.9", 1, 0, kMethodGet, "/", nullptr, "HTTP/0.9", MakeVersion(0, 9)},
      {__LINE__, "GET / HTTP/1.1xyz", 1, 0, kMethodGet, "/", nullptr, "HTTP/1.1xyz", MakeVersion(1, 1)},
      {__LINE__, "GET / HTTP/1.1 x", 1, 0, kMethodGet, "/", nullptr, "HTTP/1.1 x", MakeVersion(1, 1)},
      {__LINE__, "GET / HTTP/1.1abcdefgh", 1, 0, kMethodGet, "/", nullptr, "HTTP/1.1abcdefgh", MakeVersion(1, 1)},
      {__LINE__, std::string(kMaxMethodLength, 'M') + " / HTTP/1.1", 1, 0, kMethodOther, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET " + target2048 + " HTTP/1.1", 1, 0, kMethodGet, target2048.c_str(), nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET /?" + query2048 + " HTTP/1.1", 1, 0, kMethodGet, "/", query2048.c_str(), "HTTP/1.1", MakeVersion(1, 1)},
      // Malformed request lines.
      {__LINE__, "", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "\r", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, std::string(kMaxMethodLength + 1, 'M') + " / HTTP/1.1", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET ", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET " + target2048 + "t HTTP/1.1", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /?" + query2048 + "q HTTP/1.1", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.1abcdefghi", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / http/1.1", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/.1", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/x.1", -1, 400, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / ", -1, 400, 0, nullptr, nullptr, nullptr, 0},
  };
  for (const RequestLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.text;
    Connection connection;
    ASSERT_EQ(ParseRequestLine(line.data(), connection), c.result);
    const Request& request = connection.request;
    EXPECT_EQ(request.status, c.status);
    if (c.result != 1) continue;
    EXPECT_EQ(request.method, c.method);
    EXPECT_TRUE(request.hasUri);
    EXPECT_EQ(connection.uri, c.uri);
    ExpectText(request.rawUri, c.uri);
    ExpectText(request.queryString, c.query);
    ExpectText(request.protocol, c.protocol);
    EXPECT_EQ(request.version, c.version);
    EXPECT_GE(connection.uri.capacity(), connection.uri.size() + 256);  // room to append
  }
}

TEST(ParseRequestLine, MethodNameIsKeptAsReceived) {
  std::string line = "Get /x HTTP/1.1";
  Connection connection;
  ASSERT_EQ(ParseRequestLine(line.data(), connection), 1);
  ExpectText(connection.request.methodName, "Get");
  EXPECT_EQ(connection.request.method, kMethodOther);
}

TEST(ParseRequest, SplitsTheHeadIntoLines) {
  struct {
    int line;
    std::string head;
    int result;
    const char* host;
  } cases[] = {
      {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1, "a"},
      {__LINE__, "\nGET / HTTP/1.1\nHost: a\n\n", 1, "a"},
      {__LINE__, "GET / HTTP/1.1\n\n\nX: y\n\nHost: a\n\n", 1, "a"},
      {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\r\n\r\n", 1, "a"},
      {__LINE__, "\r\nGET / HTTP/1.1\r\n\r\n", -1, nullptr},
      {__LINE__, "\n\n\n\n\n\n", -1, nullptr},
      // A refused line ends the parse: the later Host line is never examined.
      {__LINE__, "GET / HTTP/1.1\r\nConnection: Upgrade\r\nHost: a\r\n\r\n", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string head = c.head;
    Connection connection;
    ASSERT_EQ(Parse(head, connection), c.result);
    if (c.result == -1) {
      EXPECT_EQ(connection.request.status, 400);
    }
    ExpectText(connection.request.host, c.host);
  }
}

TEST(ParseRequest, ValuesPointIntoTheHead) {
  std::string head = "GET /p?q HTTP/1.1\r\nHost: a\r\nUser-Agent: ua\r\n\r\n";
  Connection connection;
  ASSERT_EQ(Parse(head, connection), 1);
  const char* begin = head.data();
  const char* end = begin + head.size();
  for (const char* field : {connection.request.host, connection.request.userAgent,
                            connection.request.rawUri, connection.request.queryString,
                            connection.request.protocol, connection.request.methodName}) {
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field >= begin && field < end);
  }
}

struct HeaderLimit {
  const char* name;
  const char* Request::*field;
  std::size_t longest;
};

TEST(ParseHeaderLine, EachKnownHeaderAtAndOverItsLimit) {
  const HeaderLimit limits[] = {
      {"Accept:", &Request::accept, 256},
      {"Accept-Language:", &Request::acceptLanguage, 128},
      {"Accept-Encoding:", &Request::acceptEncoding, 256},
      {"User-Agent:", &Request::userAgent, 256},
      {"Referer:", &Request::referer, 2048},
      {"Host:", &Request::host, 127},
      {"Cookie:", &Request::cookie, 4098},
      {"If-Modified-Since:", &Request::ifModifiedSince, 128},
      {"Authorization:", &Request::authorization, 128},
      {"Content-Type:", &Request::contentType, 128},
  };
  for (const HeaderLimit& limit : limits) {
    SCOPED_TRACE(limit.name);
    std::string longest(limit.longest, 'v');
    std::string head;
    Connection accepted;
    ASSERT_EQ(ParseHeaders(std::string(limit.name) + " " + longest, head, accepted), 1);
    ExpectText(accepted.request.*limit.field, longest.c_str());

    Connection refused;
    EXPECT_EQ(ParseHeaders(std::string(limit.name) + " " + longest + "v", head, refused), -1);
    EXPECT_EQ(refused.request.status, 400);

    // The first occurrence wins and a repeated header is not length-tested.
    Connection repeated;
    std::string lines = std::string(limit.name) + " first\r\n" + limit.name + " " + longest + "vv";
    ASSERT_EQ(ParseHeaders(lines, head, repeated), 1);
    ExpectText(repeated.request.*limit.field, "first");
  }
}

TEST(ParseHeaderLine, NamesAndValues) {
  struct {
    int line;
    std::string header;
    const char* host;
  } cases[] = {
      {__LINE__, "Host: example.test", "example.test"},
      {__LINE__, "host: example.test", nullptr},
      {__LINE__, "HOST: example.test", nullptr},
      {__LINE__, "Host : example.test", nullptr},
      {__LINE__, "Host:example.test", nullptr},
      {__LINE__, "Host:  two", " two"},
      {__LINE__, "Host: a \t ", "a \t "},
      {__LINE__, "Host:", ""},
      {__LINE__, "Host: a b", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string head;
    Connection connection;
    ASSERT_EQ(ParseHeaders(c.header, head, connection), 1);
    ExpectText(connection.request.host, c.host);
  }
}

TEST(ParseHeaderLine, ConnectionTokens) {
  struct {
    int line;
    std::string headers;
    int result;
    const char* token;
    int requestsLeft;
  } cases[] = {
      {__LINE__, "Connection: keep-alive", 1, "keep-alive", kRequestsLeft},
      {__LINE__, "Connection: Keep-ALIVE", 1, "Keep-ALIVE", kRequestsLeft},
      {__LINE__, "Connection: close", 1, "close", 1},
      {__LINE__, "Connection: CLOSE", 1, "CLOSE", 1},
      {__LINE__, "Connection: TE,close", 1, "close", 1},
      {__LINE__, "Connection: te", 1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: keep-alive, Upgrade", 1, "keep-alive", kRequestsLeft},
      {__LINE__, "Connection: keep-alive,close", 1, "keep-alive", kRequestsLeft},
      {__LINE__, "Connection: ", 1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: ,Upgrade", 1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: TE,,Upgrade", 1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: close\r\nConnection: Upgrade", 1, "close", 1},
      {__LINE__, "connection: Upgrade", 1, nullptr, kRequestsLeft},
      // The blank after a comma starts the next token.
      {__LINE__, "Connection: TE, close", -1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: Upgrade", -1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: Upgrade, close", -1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: TE\r\nConnection: Upgrade", -1, nullptr, kRequestsLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string head;
    Connection connection;
    ASSERT_EQ(ParseHeaders(c.headers, head, connection), c.result);
    if (c.result == -1) {
      EXPECT_EQ(connection.request.status, 400);
    }
    ExpectText(connection.request.connectionHeader, c.token);
    EXPECT_EQ(connection.requestsLeft, c.requestsLeft);
  }
}

TEST(ParseHeaderLine, ContentLength) {
  struct {
    int line;
    std::string headers;
    int result;
    long long contentLength;
  } cases[] = {
      {__LINE__, "Content-Length: 12", 1, 12},
      {__LINE__, "Content-Length: abc", 1, 0},
      {__LINE__, "Content-Length:   7xyz", 1, 7},
      {__LINE__, "Content-Length: +5", 1, 5},
      {__LINE__, "Content-Length: -0", 1, 0},
      {__LINE__, "Content-Length: 99999999999999999999999", 1, LLONG_MAX},
      {__LINE__, "Content-Length:", 1, 0},
      {__LINE__, "Content-Length: 5\r\nContent-Length: 9", 1, 5},
      {__LINE__, "Content-Length: 5\r\nContent-Length: -1", 1, 5},
      {__LINE__, "Content-Length: 0\r\nContent-Length: 9", 1, 9},
      {__LINE__, "content-length: 5", 1, 0},
      {__LINE__, "Content-Length: -1", -1, 0},
      {__LINE__, "Content-Length: -99999999999999999999999", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string head;
    Connection connection;
    ASSERT_EQ(ParseHeaders(c.headers, head, connection), c.result);
    if (c.result == -1) {
      EXPECT_EQ(connection.request.status, 400);
    }
    if (c.result == 1) {
      EXPECT_EQ(connection.request.contentLength, c.contentLength);
    }
  }
}

TEST(ParseRequest, BodyBeyondTheAnnouncedLengthIsCut) {
  struct {
    int line;
    std::string headers;
    std::string bodyWithHead;
    std::string body;
    int requestsLeft;
  } cases[] = {
      {__LINE__, "Content-Length: 4", "abcdef", "abcd", 1},
      {__LINE__, "Content-Length: 6", "abcdef", "abcdef", kRequestsLeft},
      {__LINE__, "Content-Length: 10", "abc", "abc", kRequestsLeft},
      {__LINE__, "Host: a", "GET / HTTP/1.1\r\n\r\n", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Connection connection;
    connection.body = c.bodyWithHead;
    connection.request.bodyReceived = static_cast<long long>(c.bodyWithHead.size());
    connection.request.hasBody = true;
    std::string head;
    ASSERT_EQ(ParseHeaders(c.headers, head, connection), 1);
    EXPECT_EQ(connection.body, c.body);
    EXPECT_EQ(connection.request.bodyReceived, static_cast<long long>(c.body.size()));
    EXPECT_TRUE(connection.request.hasBody);
    EXPECT_EQ(connection.requestsLeft, c.requestsLeft);
  }
}

}  // namespace
}  // namespace halbek

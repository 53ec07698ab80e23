// Request line and header parsing, in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/parse.h"

namespace halbek {
namespace {

// The starting countdown. A refusal or a close token lowers it to 1, which the tests read to see
// that the connection will end.
constexpr int kRequestsLeft = 100;

// Resets the countdown on each call, so a drop to 1 shows this parse's decision. ParseRequest
// takes the head's writable bytes because it parses in place.
int Parse(std::string& head, Connection& connection) {
  connection.requestsLeft = kRequestsLeft;
  return ParseRequest(head.data(), connection);
}

// HTTP/1.0, so that no Host line is required.
int ParseHeaders(const std::string& headers, std::string& head, Connection& connection) {
  // One CRLF ends the last header line and the next one is the blank line that ends the head; the
  // caller's string keeps the head alive while the parsed values are read.
  head = "GET / HTTP/1.0\r\n" + headers + "\r\n\r\n";
  return Parse(head, connection);
}

// A null expectation means the field must be null. The ASSERT returns from this helper alone,
// skipping the comparison, and the calling test goes on.
void ExpectText(const char* actual, const char* expected) {
  if (expected == nullptr) {
    EXPECT_EQ(actual, nullptr);
  } else {
    ASSERT_NE(actual, nullptr);
    EXPECT_STREQ(actual, expected);
  }
}

// One row: the request line, the expected result (1 accepted, -1 refused) and what an accepted
// line leaves in the request. A null protocol with version 0 means a line with no protocol.
struct RequestLineCase {
  int line;
  std::string text;
  int result;
  int method;
  const char* uri;  // the decoded path
  const char* query;  // null: no query string
  const char* protocol;
  std::uint32_t version;
};

// Bounds are tested at the edge: a target of exactly kMaxRequestTarget bytes, a query of
// kMaxQueryString bytes and a method of kMaxMethodLength letters pass, and one byte more is
// refused. The path is percent-decoded but the query is kept raw, and an encoded slash or NUL is
// refused. Methods match case-sensitively, so "get" is kMethodOther. An absolute-form target, with
// either case of scheme, keeps only its path, or "/" when the path is empty. A "?" with nothing
// after it leaves a null query when a protocol follows but an empty query when the line ends
// there.
TEST(ParseRequestLine, Table) {
  const std::string target2048 = "/" + std::string(kMaxRequestTarget - 1, 't');
  const std::string query2048(kMaxQueryString, 'q');
  const RequestLineCase cases[] = {
      {__LINE__, "GET / HTTP/1.1", 1, kMethodGet, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET /a?b=c HTTP/1.0", 1, kMethodGet, "/a", "b=c", "HTTP/1.0", MakeVersion(1, 0)},
      {__LINE__, "GET /a? HTTP/1.0", 1, kMethodGet, "/a", nullptr, "HTTP/1.0", MakeVersion(1, 0)},
      {__LINE__, "GET /a?", 1, kMethodGet, "/a", "", nullptr, 0},
      {__LINE__, "GET /a?b=c", 1, kMethodGet, "/a", "b=c", nullptr, 0},
      {__LINE__, "GET /", 1, kMethodGet, "/", nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.1\r", 1, kMethodGet, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "HEAD / HTTP/1.1", 1, kMethodHead, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "POST / HTTP/1.1", 1, kMethodPost, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "get / HTTP/1.1", 1, kMethodOther, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "DELETE / HTTP/1.1", 1, kMethodOther, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "OPTIONS * HTTP/1.1", 1, kMethodOther, "*", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET /%41+b%20c?%41 HTTP/1.1", 1, kMethodGet, "/A+b c", "%41", "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET /%C3%A9 HTTP/1.1", 1, kMethodGet, "/\xC3\xA9", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET http://h.test/a?b HTTP/1.1", 1, kMethodGet, "/a", "b", "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET HTTPS://h.test HTTP/1.1", 1, kMethodGet, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET / HTTP/1.2", 1, kMethodGet, "/", nullptr, "HTTP/1.2", MakeVersion(1, 2)},
      {__LINE__, "GET / HTTP/0.9", 1, kMethodGet, "/", nullptr, "HTTP/0.9", MakeVersion(0, 9)},
      {__LINE__, std::string(kMaxMethodLength, 'M') + " / HTTP/1.1", 1, kMethodOther, "/", nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET " + target2048 + " HTTP/1.1", 1, kMethodGet, target2048.c_str(), nullptr, "HTTP/1.1", MakeVersion(1, 1)},
      {__LINE__, "GET /?" + query2048 + " HTTP/1.1", 1, kMethodGet, "/", query2048.c_str(), "HTTP/1.1", MakeVersion(1, 1)},
      // Refused request lines.
      {__LINE__, "", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "\r", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, std::string(kMaxMethodLength + 1, 'M') + " / HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET ", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET  HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET  / HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GE(T / HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET\t/ HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /a b HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /a\tb HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /a\x7f HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      // Raw bytes outside visible ASCII, in the path or the query.
      {__LINE__, "GET /\xC3\xA9 HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /a?\xC3\xA9 HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /a\x01 HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /\x80", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET a/b HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET http:///a HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET " + target2048 + "t HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /?" + query2048 + "q HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /a%2Fb HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /a%2f HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /a%00 HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /a%4 HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /a% HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET /a%zz HTTP/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.1xyz", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.1 x", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.1 ", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.1abcdefghi", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/00000000001.1", -1, 0, nullptr, nullptr, nullptr, 0},
      // One digit on each side of the dot.
      {__LINE__, "GET / HTTP/01.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.01", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.10", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.65537", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/11.1", -1, 0, nullptr, nullptr, nullptr, 0},
      // A major version above 1 is not this protocol, even when it wraps to 1.
      {__LINE__, "GET / HTTP/2.0", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/12.345", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/65537.2", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / http/1.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/1.", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / HTTP/x.1", -1, 0, nullptr, nullptr, nullptr, 0},
      {__LINE__, "GET / ", -1, 0, nullptr, nullptr, nullptr, 0},
  };
  for (const RequestLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    // A copy, since the parser writes into the line it reads.
    std::string line = c.text;
    Connection connection;
    // Calling the line parser alone skips the Host check, which is why the HTTP/1.1 rows need no
    // Host line here.
    ASSERT_EQ(ParseRequestLine(line.data(), connection), c.result);
    const Request& request = connection.request;
    if (c.result != 1) {
      // Refused before the protocol is known: answered with an HTTP/1.1 head.
      EXPECT_EQ(request.status, 400);
      EXPECT_EQ(request.version, MakeVersion(1, 1));
      continue;
    }
    EXPECT_EQ(request.status, 0);
    EXPECT_EQ(request.method, c.method);
    EXPECT_TRUE(request.hasUri);
    EXPECT_EQ(connection.uri, c.uri);
    ExpectText(request.queryString, c.query);
    ExpectText(request.protocol, c.protocol);
    EXPECT_EQ(request.version, c.version);
    EXPECT_GE(connection.uri.capacity(), connection.uri.size() + 256);  // room to append
  }
}

// The method name and the target are kept as sent, while the method code and the decoded uri are
// derived from them; the raw target stops before the query.
TEST(ParseRequestLine, RawTargetAndMethodNameAreKeptAsReceived) {
  std::string line = "Get /a%20b?q HTTP/1.1";
  Connection connection;
  ASSERT_EQ(ParseRequestLine(line.data(), connection), 1);
  ExpectText(connection.request.methodName, "Get");
  EXPECT_EQ(connection.request.method, kMethodOther);
  ExpectText(connection.request.rawUri, "/a%20b");
  EXPECT_EQ(connection.uri, "/a b");
}

// Lines may end in CRLF or a bare LF, mixed within one head, and empty lines before the request
// line are passed over. A lone CR anywhere refuses the head. A head made only of empty lines has
// no request line and is refused.
TEST(ParseRequest, SplitsTheHeadIntoLines) {
  struct {
    int line;
    std::string head;
    int result;
    const char* host;
  } cases[] = {
      {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1, "a"},
      {__LINE__, "\nGET / HTTP/1.1\nHost: a\n\n", 1, "a"},
      {__LINE__, "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 1, "a"},
      {__LINE__, "GET / HTTP/1.1\nHost: a\n\r\n", 1, "a"},
      {__LINE__, "GET / HTTP/1.0\r\n\r\nHost: a\r\n\r\n", 1, nullptr},  // the blank line ends the head
      {__LINE__, "\n\n\n\n\n\n", -1, nullptr},
      // A bare CR anywhere in the head.
      {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\r\n\r\n", -1, nullptr},
      {__LINE__, "GET / HTTP/1.1\rHost: a\r\n\r\n", -1, nullptr},
      {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\nX: y\rZ: w\r\n\r\n", -1, nullptr},
      // A refused line ends the parse: the later Host line is never examined.
      {__LINE__, "GET / HTTP/1.1\r\nHost: b c\r\nHost: a\r\n\r\n", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string head = c.head;
    Connection connection;
    ASSERT_EQ(Parse(head, connection), c.result);
    if (c.result == -1) {
      EXPECT_EQ(connection.request.status, 400);
      EXPECT_EQ(connection.requestsLeft, 1);  // every refusal closes
    } else {
      ExpectText(connection.request.host, c.host);
    }
  }
}

// Each parsed value points inside the head buffer, so the buffer must outlive every use of those
// values and must not be overwritten while the request is served.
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

// A head already marked 400 before parsing, here an empty one, is refused and keeps its 400. It is
// answered with an HTTP/1.1 head, and the connection closes.
TEST(ParseRequest, RefusedAtReceptionIsAnsweredWithAHead) {
  std::string head;
  Connection connection;
  connection.request.status = 400;
  EXPECT_EQ(Parse(head, connection), -1);
  EXPECT_EQ(connection.request.status, 400);
  EXPECT_EQ(connection.request.version, MakeVersion(1, 1));
  EXPECT_EQ(connection.requestsLeft, 1);
}

// One known header: its name with the colon, the Request field it fills (as a pointer to member)
// and the longest value accepted.
struct HeaderLimit {
  const char* name;
  const char* Request::*field;
  std::size_t longest;
};

// Each value at its limit is stored whole, and one byte more refuses the request with 400. The
// single space after the colon does not count toward the length.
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

    // The first occurrence wins and a repeated header is not length-tested;
    // a second Host is refused whatever it holds.
    Connection repeated;
    // The second value is two bytes over the limit, so it would be refused if it were measured.
    std::string lines = std::string(limit.name) + " first\r\n" + limit.name + " " + longest + "vv";
    const bool isHost = limit.field == &Request::host;
    // A repeated Host is refused, while any other repeat keeps the first value.
    ASSERT_EQ(ParseHeaders(lines, head, repeated), isHost ? -1 : 1);
    if (!isHost) ExpectText(repeated.request.*limit.field, "first");
  }
}

// Host names match in any case, and the value is trimmed of spaces and tabs on both sides. A host
// may carry a port, an empty port or a bracketed IPv6 address. An empty Host passes on HTTP/1.0,
// but HTTP/1.1 needs a non-empty one. Userinfo, underscores, slashes, a non-numeric or repeated
// port, a missing name before the port, and unbalanced, empty or invalid brackets are refused. An
// absolute-form target's authority becomes the host in place of the Host line's value.
TEST(ParseHeaderLine, NamesValuesAndHost) {
  struct {
    int line;
    std::string head;
    int result;
    const char* host;
  } cases[] = {
      {__LINE__, "GET / HTTP/1.0\r\nHost: example.test", 1, "example.test"},
      {__LINE__, "GET / HTTP/1.0\r\nhost: example.test", 1, "example.test"},
      {__LINE__, "GET / HTTP/1.0\r\nHOST:example.test", 1, "example.test"},
      {__LINE__, "GET / HTTP/1.0\r\nHost: \t two \t ", 1, "two"},
      {__LINE__, "GET / HTTP/1.0\r\nHost: b.example:8091", 1, "b.example:8091"},
      {__LINE__, "GET / HTTP/1.0\r\nHost: [::1]:80", 1, "[::1]:80"},
      {__LINE__, "GET / HTTP/1.0\r\nHost: 127.0.0.1:", 1, "127.0.0.1:"},
      {__LINE__, "GET / HTTP/1.0\r\nHost:", 1, ""},
      {__LINE__, "GET / HTTP/1.0", 1, nullptr},
      {__LINE__, "GET /", 1, nullptr},
      {__LINE__, "GET / HTTP/1.1\r\nHost: a", 1, "a"},
      // An absolute-form target names the host; the Host line is still required.
      {__LINE__, "GET http://b.example:81/x?q HTTP/1.1\r\nHost: a", 1, "b.example:81"},
      {__LINE__, "GET HTTP://B.example HTTP/1.0", 1, "B.example"},
      {__LINE__, "GET http://b.example/ HTTP/1.1", -1, nullptr},
      {__LINE__, "GET http://user@b.example/ HTTP/1.1\r\nHost: a", -1, nullptr},
      {__LINE__, "GET http://b_example/ HTTP/1.1\r\nHost: a", -1, nullptr},
      // Refused Host lines.
      {__LINE__, "GET / HTTP/1.1", -1, nullptr},
      {__LINE__, "GET / HTTP/1.1\r\nHost:", -1, nullptr},
      {__LINE__, "GET / HTTP/1.1\r\nHost:  ", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: a\r\nHost: a", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: a\r\nhost: b", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: a b", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: user@a", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: a/b", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: a_b", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: <a>", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: a:b", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: a:80:80", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: :80", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: a]", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: [::1", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: []", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: [::g]", -1, nullptr},
      {__LINE__, "GET / HTTP/1.0\r\nHost: [::1]x", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The rows hold only their lines; this adds the end of the last line and the blank line.
    std::string head = c.head + "\r\n\r\n";
    Connection connection;
    ASSERT_EQ(Parse(head, connection), c.result);
    if (c.result == 1) {
      ExpectText(connection.request.host, c.host);
    } else {
      EXPECT_EQ(connection.request.status, 400);
    }
  }
}

// Each of these lets a proxy and the server read one request two ways.
TEST(ParseHeaderLine, SyntaxAHeaderLineMustHave) {
  // Names must be token characters with the colon right after them. A blank before the colon, a
  // leading blank (a folded line), or a control byte other than tab in the value refuses the head.
  // Bytes above ASCII are allowed in values, unlike in the request target, and an empty value
  // passes.
  struct {
    int line;
    std::string headers;
    int result;
  } cases[] = {
      {__LINE__, "X-Any: value", 1},
      {__LINE__, "X-Any:", 1},
      {__LINE__, "X-Any: a\tb", 1},
      {__LINE__, "X-Any: caf\xC3\xA9", 1},
      {__LINE__, "!#$%&'*+-.^_`|~0aZ: v", 1},
      {__LINE__, "X-Any value", -1},
      {__LINE__, "X-Any : value", -1},
      {__LINE__, "X-Any\t: value", -1},
      {__LINE__, "Content-Length : 5", -1},
      {__LINE__, "Transfer-Encoding\t: chunked", -1},
      {__LINE__, ": value", -1},
      {__LINE__, "X(Any): value", -1},
      {__LINE__, "X/Any: value", -1},
      {__LINE__, " X-Any: value", -1},
      {__LINE__, "\tX-Any: value", -1},
      {__LINE__, "X-Any: a\r\n b", -1},
      {__LINE__, "X-Any: a\r\n\tb", -1},
      {__LINE__, "X-Any: a\x01", -1},
      {__LINE__, "X-Any: a\x7f", -1},
      {__LINE__, "X-Any: a\x1b[0m", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string head;
    Connection connection;
    ASSERT_EQ(ParseHeaders(c.headers, head, connection), c.result);
    if (c.result == -1) {
      EXPECT_EQ(connection.request.status, 400);
      EXPECT_EQ(connection.requestsLeft, 1);
    }
  }
}

// The value is split at commas, blanks around each token are ignored, and empty tokens are
// skipped. Keep-alive and close match in any case and are kept as sent. connectionHeader holds the
// first of those two found, even across repeated lines, while a close token anywhere lowers the
// countdown to 1: "keep-alive,close" keeps "keep-alive" yet closes. Other tokens are passed over.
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
      {__LINE__, "connection:keep-alive ", 1, "keep-alive", kRequestsLeft},
      {__LINE__, "Connection: close", 1, "close", 1},
      {__LINE__, "Connection: CLOSE", 1, "CLOSE", 1},
      {__LINE__, "Connection: TE,close", 1, "close", 1},
      {__LINE__, "Connection: te", 1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: keep-alive, Upgrade", 1, "keep-alive", kRequestsLeft},
      // A close token anywhere closes; blanks around a token are not part of it.
      {__LINE__, "Connection: keep-alive,close", 1, "keep-alive", 1},
      {__LINE__, "Connection: keep-alive, Upgrade , CLOSE ", 1, "keep-alive", 1},
      {__LINE__, "Connection: keep-alive\r\nConnection: close", 1, "keep-alive", 1},
      {__LINE__, "Connection: TE, close", 1, "close", 1},
      {__LINE__, "Connection:  TE ,\tkeep-alive", 1, "keep-alive", kRequestsLeft},
      {__LINE__, "Connection: ", 1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: ,Upgrade", 1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: TE,,Upgrade", 1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: close\r\nConnection: Upgrade", 1, "close", 1},
      // Options the server does not use are passed over.
      {__LINE__, "Connection: TE, Upgrade, close", 1, "close", 1},
      {__LINE__, "Connection: Upgrade", 1, nullptr, kRequestsLeft},
      {__LINE__, "connection: Upgrade, HTTP2-Settings", 1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: Upgrade, close", 1, "close", 1},
      {__LINE__, "Connection: TE\r\nConnection: Upgrade", 1, nullptr, kRequestsLeft},
      {__LINE__, "Connection: x-option, keep-alive", 1, "keep-alive", kRequestsLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string head;
    Connection connection;
    ASSERT_EQ(ParseHeaders(c.headers, head, connection), c.result);
    if (c.result == -1) {
      EXPECT_EQ(connection.request.status, 400);
    }
    // A null token means no keep-alive or close token was seen.
    ExpectText(connection.request.connectionHeader, c.token);
    EXPECT_EQ(connection.requestsLeft, c.requestsLeft);
  }
}

// Only plain decimal digits pass, leading zeros included, and only up to 18 digits:
// 999999999999999999 is taken and 10^18 is refused. A repeated Content-Length must carry the same
// value, compared as a number so 5 and 05 agree, and the name matches in any case.
TEST(ParseHeaderLine, ContentLength) {
  struct {
    int line;
    std::string headers;
    int result;
    long long contentLength;
  } cases[] = {
      {__LINE__, "Content-Length: 12", 1, 12},
      {__LINE__, "content-length:7 \t", 1, 7},
      {__LINE__, "Content-Length: 0", 1, 0},
      {__LINE__, "Content-Length: 007", 1, 7},
      {__LINE__, "Content-Length: 999999999999999999", 1, 999999999999999999LL},
      {__LINE__, "Content-Length: 5\r\nContent-Length: 5", 1, 5},
      {__LINE__, "Content-Length: 5\r\nContent-Length: 05", 1, 5},
      // Not a plain decimal number, or two that differ.
      {__LINE__, "Content-Length: 1000000000000000000", -1, 0},
      {__LINE__, "Content-Length: abc", -1, 0},
      {__LINE__, "Content-Length: 7xyz", -1, 0},
      {__LINE__, "Content-Length: +5", -1, 0},
      {__LINE__, "Content-Length: -0", -1, 0},
      {__LINE__, "Content-Length: -1", -1, 0},
      {__LINE__, "Content-Length: 5 5", -1, 0},
      {__LINE__, "Content-Length: 5, 5", -1, 0},
      {__LINE__, "Content-Length: 0x10", -1, 0},
      {__LINE__, "Content-Length:", -1, 0},
      {__LINE__, "Content-Length: 5\r\nContent-Length: 9", -1, 0},
      {__LINE__, "Content-Length: 0\r\ncontent-length: 9", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string head;
    Connection connection;
    ASSERT_EQ(ParseHeaders(c.headers, head, connection), c.result);
    if (c.result == -1) {
      EXPECT_EQ(connection.request.status, 400);
      EXPECT_EQ(connection.requestsLeft, 1);
    }
    if (c.result == 1) {
      EXPECT_EQ(connection.request.contentLength, c.contentLength);
    }
  }
}

// Status 0 means the body was taken as chunked. Chunked is understood only as the last and single
// coding: another coding before it gives 501. Chunked repeated or not last, identity alone, a
// Content-Length beside it in either order, or chunked on HTTP/1.0 give 400. A chunked GET is
// accepted but ends the connection.
TEST(ParseRequest, TransferEncodings) {
  constexpr int kRequestsLeft = 100;
  struct {
    int line;
    std::string head;
    int status;  // 0: taken as chunked
    int requestsLeft;
    std::string body;  // kept for the decoder
  } cases[] = {
      // A chunked POST keeps every byte after the head: its end is not known yet.
      {__LINE__, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked", 0, kRequestsLeft, "5\r\nhello\r\n0\r\n\r\nGET"},
      {__LINE__, "POST / HTTP/1.1\r\nHost: a\r\ntransfer-encoding:  Chunked ", 0, kRequestsLeft, ""},
      // Any other request with a chunked body ends the connection, unread.
      {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked", 0, 1, ""},
      {__LINE__, "POST / HTTP/1.1\r\nHost: a\r\ntransfer-encoding: gzip, chunked", 501, 1, ""},
      {__LINE__, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked", 400, 1, ""},
      {__LINE__, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked, chunked", 400, 1, ""},
      {__LINE__, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip", 400, 1, ""},
      {__LINE__, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip", 400, 1, ""},
      {__LINE__, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 400, 1, ""},
      {__LINE__, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity", 400, 1, ""},
      {__LINE__, "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5", 400, 1, ""},
      {__LINE__, "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked", 400, 1, ""},
      {__LINE__, "POST / HTTP/1.0\r\nTransfer-Encoding: chunked", 400, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string head = c.head + "\r\n\r\n";
    Connection connection;
    connection.requestsLeft = kRequestsLeft;
    // The body string stands for bytes read together with the head, and bodyReceived must agree
    // with its length.
    connection.body = c.body;
    connection.request.bodyReceived = static_cast<long long>(c.body.size());
    ASSERT_EQ(Parse(head, connection), c.status == 0 ? 1 : -1);
    EXPECT_EQ(connection.request.status, c.status);
    EXPECT_EQ(connection.requestsLeft, c.requestsLeft);
    if (c.status == 0) {
      EXPECT_TRUE(connection.request.chunked);
      // Only the POST keeps the bytes after its head; nothing moves to pending.
      EXPECT_EQ(connection.body, connection.request.method == kMethodPost ? c.body : "");
      EXPECT_EQ(connection.pending, "");
    }
  }
}

// With a Content-Length, the bytes read past the head split at that length: of "abcdef" with
// length 4, "abcd" is the body and "ef" starts the next request. Fewer bytes than announced all
// stay in the body. With no length, everything read is pending. For methods other than POST the
// body is dropped: bytes within the length are discarded, and skipBytes counts those not yet
// arrived (10 - 3 = 7). A length above 65536 is not skipped, and the connection ends instead.
TEST(ParseRequest, BytesBeyondTheAnnouncedBodyStartTheNextRequest) {
  struct {
    int line;
    std::string head;
    std::string bodyWithHead;
    std::string body;
    std::string pending;
    bool hasBody;
    long long skipBytes;
    int requestsLeft;
  } cases[] = {
      {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 4", "abcdef", "abcd", "ef", true, 0, kRequestsLeft},
      {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 6", "abcdef", "abcdef", "", true, 0, kRequestsLeft},
      {__LINE__, "POST / HTTP/1.0\r\nContent-Length: 10", "abc", "abc", "", true, 0, kRequestsLeft},
      {__LINE__, "POST / HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "", "GET / HTTP/1.0\r\n\r\n", false, 0, kRequestsLeft},
      {__LINE__, "GET / HTTP/1.1\r\nHost: a", "GET /b HTTP/1.1\r\n\r\n", "", "GET /b HTTP/1.1\r\n\r\n", false, 0, kRequestsLeft},
      // Any other method's body is never taken: dropped, the rest of it before the next head.
      {__LINE__, "GET / HTTP/1.0\r\nContent-Length: 3", "abcGET", "", "GET", false, 0, kRequestsLeft},
      {__LINE__, "HEAD / HTTP/1.0\r\nContent-Length: 10", "abc", "", "", false, 7, kRequestsLeft},
      {__LINE__, "PUT / HTTP/1.0\r\nContent-Length: 65536", "", "", "", false, 65536, kRequestsLeft},
      // Too large to drop: the connection ends after the response.
      {__LINE__, "GET / HTTP/1.0\r\nContent-Length: 65537", "abc", "", "", false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Connection connection;
    connection.body = c.bodyWithHead;
    connection.request.bodyReceived = static_cast<long long>(c.bodyWithHead.size());
    std::string head = c.head + "\r\n\r\n";
    // Every row is accepted; the checks are about where the bytes already read went.
    ASSERT_EQ(Parse(head, connection), 1);
    EXPECT_EQ(connection.body, c.body);
    EXPECT_EQ(connection.pending, c.pending);
    // bodyReceived is cut to what the body kept, 4 of the 6 bytes in the first row.
    EXPECT_EQ(connection.request.bodyReceived, static_cast<long long>(c.body.size()));
    EXPECT_EQ(connection.request.hasBody, c.hasBody);
    EXPECT_EQ(connection.skipBytes, c.skipBytes);
    EXPECT_EQ(connection.requestsLeft, c.requestsLeft);
  }
}

}  // namespace
}  // namespace halbek

// Error pages, redirects, the keep-alive rule, the file-sending loop and date texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "http/date.h"
#include "http/parse.h"
#include "http/response.h"
#include "http/send.h"
#include "platform/clock.h"
#include "platform/wait_hook.h"

namespace halbek {
namespace {

namespace fs = std::filesystem;

// Creates or truncates the file at path and writes bytes in binary mode. Because ASSERT_* returns
// only from this void helper, a failed open or short write is recorded as a fatal failure, but the
// calling test keeps running.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

// A server root with an errors directory holding some pages.
class ResponseTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary root. mkdtemp replaces the XXXXXX inside pattern, so pattern
  // names the created directory afterwards.
  void SetUp() override {
    char pattern[] = "/tmp/halbek_http_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directory(root_ / "errors");
    WriteFile(root_ / "errors/404.htm", kPage404);
    WriteFile(root_ / "errors/401.htm", "<p>who?</p>");
    // The trailing slash matters because an error page path is built as serverRoot + errorFiles +
    // "/404.htm", as the longest-length test below relies on.
    serverConfig.serverRoot = root_.string() + "/";
    serverConfig.errorFiles = "errors";
    // This single virtual host supplies "default.test", the name the redirect cases fall back to
    // when Host is missing, empty or unusable.
    server_.virtualHosts.push_back({"default.test", "/htdocs", {}});
    // connection_ reaches its virtual hosts through this pointer. server_ is declared before
    // connection_, so it is built first and destroyed last.
    connection_.server = &server_;
    // Reset here also gives the first case of every test its socket pair.
    Reset();
  }

  // A fresh connection for the next case of a table.
  void Reset() {
    // Closing both old ends before making a new pair keeps bytes, and a shut-down half, from an
    // earlier case out of the next exchange.
    connection_.ClearRequest();
    connection_.socket.Close();
    client_.Close();
    ASSERT_TRUE(CreateSocketPair(connection_.socket, client_));
    // 100 is the baseline the keep-alive checks compare against. A drop to 1 shows the response
    // chose to close the connection.
    connection_.requestsLeft = 100;
  }
  // remove_all deletes the error pages and every file a test wrote under the root.
  void TearDown() override { fs::remove_all(root_); }

  // Runs send on the server side and returns everything the client received.
  std::string Exchange(const std::function<void()>& send) {
    std::string received;
    // The reader runs on its own thread, so the server side can send more than the socket buffer
    // holds without blocking. It stops when Receive returns 0 (end of stream) or a negative error.
    std::thread reader([&] {
      char buffer[4096];
      for (long n; (n = client_.Receive(buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    });
    send();
    // Shutting the server's send half is what gives the reader its end of stream. Without it, join
    // would wait forever.
    connection_.socket.ShutdownSend();
    reader.join();
    return received;
  }

  // These are the three request fields the error sender is driven by in these tests: method,
  // version and status.
  void SetRequest(int method, std::uint32_t version, int status) {
    connection_.request.method = method;
    connection_.request.version = version;
    connection_.request.status = status;
  }

  // The page ends in CR LF, and strlen counts those two bytes in the expected Content-Length.
  static constexpr char kPage404[] = "<html><body>Not here</body></html>\r\n";
  fs::path root_;
  ServerBlock server_;
  Connection connection_;
  Socket client_;
};

// The date text is the only part of a head that changes from call to call.
// Only a well-formed "Date: Sun, 6 Dec 2026 14:41:23 GMT" line is masked.
std::string WithoutDate(const std::string& response) {
  // Only the first "Date: " in the response is looked at. If the text does not parse, the response
  // is returned unchanged, so the comparison fails visibly.
  const std::size_t at = response.find("Date: ");
  if (at == std::string::npos) return response;
  const std::size_t end = response.find("\r\n", at);
  if (end == std::string::npos) return response;
  const std::string text = response.substr(at + 6, end - at - 6);
  char day[4] = {};
  char month[4] = {};
  int date = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  // The return value 7 counts the conversions, and %n is not counted. used holds the characters
  // consumed, so comparing it with the text size rejects trailing bytes.
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &date,
                  month, &year, &hour, &minute, &second, &used) != 7 ||
      used != static_cast<int>(text.size()) || text[text.size() - 13] != ' ') {
    return response;
  }
  // Only the date text becomes "*". The header name and its CR LF stay, so expected heads can
  // write "Date: *".
  return response.substr(0, at) + "Date: *" + response.substr(end);
}

// This builds the expected head of an error page in its exact header order. length is the page's
// Content-Length and connection is the Connection value.
std::string ErrorHead(const char* statusText, std::size_t length, const char* connection) {
  return std::string("HTTP/1.1 ") + statusText + "\r\nServer: halbek/4.6\r\nDate: *\r\n" +
         "Pragma: no-cache\r\nContent-type: text/html\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: " + connection + "\r\n\r\n";
}

// With HTTP/1.1 and no Connection header, the 404 page goes out with Keep-Alive. bytesSent counts
// the page but not the head, and requestsLeft stays at 100.
TEST_F(ResponseTest, ErrorPageWithHeadAndBytes) {
  SetRequest(kMethodGet, MakeVersion(1, 1), 404);
  int result = 0;
  std::string received = Exchange([&] { result = SendErrorResponse(connection_); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(WithoutDate(received),
            ErrorHead("404 Not Found", std::strlen(kPage404), "Keep-Alive") + kPage404);
  EXPECT_EQ(connection_.request.status, 404);
  EXPECT_EQ(connection_.request.bytesSent, static_cast<long long>(std::strlen(kPage404)));
  EXPECT_EQ(connection_.requestsLeft, 100);
}

TEST_F(ResponseTest, UnauthorizedTemplate) {
  SetRequest(kMethodGet, MakeVersion(1, 1), 401);
  std::string received = Exchange([&] { SendErrorResponse(connection_); });
  EXPECT_EQ(WithoutDate(received),
            "HTTP/1.1 401 Unauthorized\r\nServer: halbek/4.6\r\nDate: *\r\n"
            "WWW-Authenticate: Basic realm=\"test\"\r\nPragma: no-cache\r\n"
            "Content-type: text/html\r\nContent-Length: 11\r\nConnection: Keep-Alive\r\n\r\n"
            "<p>who?</p>");
}

// HEAD still announces the page's length in Content-Length, but no page bytes follow, so bytesSent
// stays 0.
TEST_F(ResponseTest, HeadRequestGetsTheHeadAlone) {
  SetRequest(kMethodHead, MakeVersion(1, 1), 404);
  int result = 0;
  std::string received = Exchange([&] { result = SendErrorResponse(connection_); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(WithoutDate(received), ErrorHead("404 Not Found", std::strlen(kPage404), "Keep-Alive"));
  EXPECT_EQ(connection_.request.bytesSent, 0);
}

// Version 0 gets the page bytes alone, with no status line or headers, for GET and HEAD alike. The
// connection is then marked to end by setting requestsLeft to 1.
TEST_F(ResponseTest, VersionZeroGetsThePageWithoutHead) {
  for (int method : {kMethodGet, kMethodHead}) {
    SCOPED_TRACE(method);
    Reset();
    SetRequest(method, 0, 404);
    std::string received = Exchange([&] { EXPECT_EQ(SendErrorResponse(connection_), 1); });
    EXPECT_EQ(received, kPage404);
    EXPECT_EQ(connection_.requestsLeft, 1);
  }
}

// This is the page sent when no error file opens. The status text appears in both the title and
// the heading.
std::string BuiltInPage(const char* statusText) {
  return std::string("<HTML><HEAD><TITLE>") + statusText + "</TITLE></HEAD><BODY><H1>" + statusText +
         "</H1></BODY></HTML>\r\n";
}

// 200 and 304 are not error statuses, so SendErrorResponse sends nothing, returns -1 and leaves
// the status as it was.
TEST_F(ResponseTest, NothingIsSentForAStatusThatIsNoError) {
  for (int status : {200, 304}) {
    SCOPED_TRACE(status);
    Reset();
    SetRequest(kMethodGet, MakeVersion(1, 1), status);
    int result = 0;
    EXPECT_EQ(Exchange([&] { result = SendErrorResponse(connection_); }), "");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(connection_.request.status, status);
  }
}

// Each case reaches the built-in page for a different reason, noted beside it. The expected form
// depends on the version and the method.
TEST_F(ResponseTest, WithoutAPageFileTheBuiltInPageNamesTheStatus) {
  struct {
    int line;
    int status;
    const char* statusText;
    std::string errorFiles;
    int method;
    std::uint32_t version;
  } cases[] = {
      {__LINE__, 500, "500 Internal Server Error", "errors", kMethodGet, MakeVersion(1, 1)},  // no 500 page
      {__LINE__, 404, "404 Not Found", "missing", kMethodGet, MakeVersion(1, 1)},  // no such directory
      {__LINE__, 404, "404 Not Found", std::string(300, 'e'), kMethodGet, MakeVersion(1, 1)},  // name too long
      {__LINE__, 400, "400 Bad Request", "", kMethodHead, MakeVersion(1, 1)},  // no ErrorFiles
      {__LINE__, 501, "501 Not Implemented", "", kMethodGet, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Reset();
    serverConfig.errorFiles = c.errorFiles;
    SetRequest(c.method, c.version, c.status);
    int result = 0;
    const std::string received = Exchange([&] { result = SendErrorResponse(connection_); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(connection_.request.status, c.status);
    const std::string page = BuiltInPage(c.statusText);
    // Version 0 is checked first, so its page-only form wins over the method. HEAD gets the head
    // with the page's length, and GET gets head and page.
    if (c.version == 0) {
      EXPECT_EQ(received, page);
    } else if (c.method == kMethodHead) {
      EXPECT_EQ(WithoutDate(received), ErrorHead(c.statusText, page.size(), "Keep-Alive"));
    } else {
      EXPECT_EQ(WithoutDate(received), ErrorHead(c.statusText, page.size(), "Keep-Alive") + page);
      EXPECT_EQ(connection_.request.bytesSent, static_cast<long long>(page.size()));
    }
  }
}

// 405 carries an Allow header naming GET and HEAD, placed after Date. It appears both with the
// errors directory and with a missing one.
TEST_F(ResponseTest, MethodNotAllowedNamesTheAllowedMethods) {
  for (const char* errorFiles : {"errors", "missing"}) {
    SCOPED_TRACE(errorFiles);
    Reset();
    serverConfig.errorFiles = errorFiles;
    SetRequest(kMethodPost, MakeVersion(1, 1), 405);
    const std::string received = Exchange([&] { SendErrorResponse(connection_); });
    // find gives the start of the blank line, and +4 keeps it, so the head is cut off whole. The
    // comparison then stops at Content-Length, so the page and its length are not checked here.
    const std::string head = WithoutDate(received.substr(0, received.find("\r\n\r\n") + 4));
    EXPECT_EQ(head.substr(0, head.find("Content-Length")),
              "HTTP/1.1 405 Method Not Allowed\r\nServer: halbek/4.6\r\nDate: *\r\n"
              "Allow: GET, HEAD\r\nPragma: no-cache\r\nContent-type: text/html\r\n");
  }
}

TEST_F(ResponseTest, ErrorPageNameAtTheLongestLength) {
  // serverRoot + errorFiles + "/404.htm" of 255 characters opens; of 256 it is
  // missing (the built-in page goes out), even when its first 255 characters
  // name a file.
  for (std::size_t length : {std::size_t{255}, std::size_t{256}}) {
    SCOPED_TRACE(length);
    Reset();
    // serverRoot is "/tmp/halbek_http_" plus six characters plus "/", 24 characters in all. With
    // "/404.htm" taking 8, the directory name is 223 characters for 255 and 224 for 256.
    std::string errors(length - serverConfig.serverRoot.size() - std::strlen("/404.htm"), 'e');
    fs::create_directory(root_ / errors);
    WriteFile(root_ / errors / "404.htm", "x");
    // In the 256 case, the first 255 characters of the path end in "/404.ht". If the name were cut
    // instead of refused, "cut" would be sent rather than the built-in page.
    WriteFile(root_ / errors / "404.ht", "cut");
    serverConfig.errorFiles = errors;
    SetRequest(kMethodGet, MakeVersion(1, 1), 404);
    int result = 0;
    std::string received = Exchange([&] { result = SendErrorResponse(connection_); });
    if (length == 255) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(WithoutDate(received), ErrorHead("404 Not Found", 1, "Keep-Alive") + "x");
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_NE(received.find(BuiltInPage("404 Not Found")), std::string::npos);
    }
  }
}

// The table shows the rule case by case. Versions 0 and 0.9 close even when asked to keep alive.
// 1.0 keeps alive only with a Keep-Alive header. 1.1 and above keep alive unless asked to close.
// One request left means Close. Whenever Close is returned, requestsLeft ends at 1; otherwise it
// is unchanged.
TEST_F(ResponseTest, KeepAliveRule) {
  struct {
    int line;
    std::uint32_t version;
    const char* connectionHeader;
    int requestsLeft;
    int expectedLeft;
    const char* value;
  } cases[] = {
      {__LINE__, 0, nullptr, 100, 1, "Close"},
      {__LINE__, MakeVersion(0, 9), "keep-alive", 100, 1, "Close"},
      {__LINE__, MakeVersion(1, 0), nullptr, 100, 1, "Close"},
      {__LINE__, MakeVersion(1, 0), "Keep-Alive", 100, 100, "Keep-Alive"},
      {__LINE__, MakeVersion(1, 0), "close", 1, 1, "Close"},
      {__LINE__, MakeVersion(1, 1), nullptr, 100, 100, "Keep-Alive"},
      {__LINE__, MakeVersion(1, 1), "close", 1, 1, "Close"},
      {__LINE__, MakeVersion(1, 1), nullptr, 1, 1, "Close"},  // the last request allowed
      {__LINE__, MakeVersion(2, 0), nullptr, 100, 100, "Keep-Alive"},
      {__LINE__, MakeVersion(1, 2), nullptr, 100, 100, "Keep-Alive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A bare Connection with no socket is enough here, since only the returned value and
    // requestsLeft are checked.
    Connection connection;
    connection.request.version = c.version;
    connection.request.connectionHeader = c.connectionHeader;
    connection.requestsLeft = c.requestsLeft;
    // STREQ compares the returned text by contents, not by pointer.
    EXPECT_STREQ(ApplyKeepAliveRule(connection), c.value);
    EXPECT_EQ(connection.requestsLeft, c.expectedLeft);
  }
}

// HTTP/1.0 without a Connection header gets "Close" in the error head, and requestsLeft drops to
// 1.
TEST_F(ResponseTest, ErrorPageCarriesTheConnectionValue) {
  SetRequest(kMethodGet, MakeVersion(1, 0), 404);
  std::string received = Exchange([&] { SendErrorResponse(connection_); });
  EXPECT_EQ(WithoutDate(received), ErrorHead("404 Not Found", std::strlen(kPage404), "Close") + kPage404);
  EXPECT_EQ(connection_.requestsLeft, 1);
}

std::string Redirect(const std::string& location, const char* connection, bool withBody) {
  std::string body = "<HTML>\r\n<HEAD>\r\n<TITLE>302 Found</TITLE>\r\n</HEAD>\r\n<BODY>\r\n"
                     "<H2>302 Found</H2>\r\nThe actual URL is '" + location +
                     "'.\r\n</BODY>\r\n</HTML>\r\n";
  std::string head = "HTTP/1.1 302 Found\r\nServer: halbek/4.6\r\nDate: *\r\n"
                     "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: " + connection + "\r\nLocation: " + location + "\r\n\r\n";
  // HEAD gets the head alone, but Content-Length still names the page's length.
  return withBody ? head + body : head;
}

TEST_F(ResponseTest, Redirects) {
  // Both paths are kMaxRequestTarget characters long. Each space is encoded as %20, so the spaced
  // location grows to 3 * (kMaxRequestTarget - 1) + 1 characters before the host and slash.
  const std::string longPath = "/" + std::string(kMaxRequestTarget - 1, 'd');
  const std::string spacedPath = "/" + std::string(kMaxRequestTarget - 1, ' ');
  std::string encodedPath = "/";
  for (std::size_t i = 1; i < kMaxRequestTarget; ++i) encodedPath += "%20";
  struct {
    int line;
    int method;
    std::uint32_t version;
    const char* host;
    std::string uri;
    int requestsLeft;
    std::string location;
    const char* connection;
    // nullptr means the request has no query, and no "?" appears. An empty query still adds a bare
    // "?".
    const char* query = nullptr;
  } cases[] = {
      {__LINE__, kMethodGet, MakeVersion(1, 1), "h.test:8080", "/docs", 100, "http://h.test:8080/docs/", "Keep-Alive"},
      {__LINE__, kMethodGet, MakeVersion(1, 1), nullptr, "/docs", 100, "http://default.test/docs/", "Keep-Alive"},
      {__LINE__, kMethodHead, MakeVersion(1, 1), "h.test", "/docs", 100, "http://h.test/docs/", "Keep-Alive"},
      {__LINE__, kMethodGet, MakeVersion(1, 1), "h.test", "/docs/", 100, "http://h.test/docs/", "Keep-Alive"},
      // The version rules of keep-alive are not applied to a redirect.
      {__LINE__, kMethodGet, MakeVersion(1, 0), "h.test", "/docs", 100, "http://h.test/docs/", "Keep-Alive"},
      {__LINE__, kMethodGet, MakeVersion(1, 1), "h.test", "/docs", 1, "http://h.test/docs/", "Close"},
      // A Host value with a control byte cannot split the head: the default host stands in.
      {__LINE__, kMethodGet, MakeVersion(1, 1), "evil\rSet-Cookie: a=b", "/docs", 100, "http://default.test/docs/", "Keep-Alive"},
      // The path goes out percent-encoded, in the head and in the page.
      {__LINE__, kMethodGet, MakeVersion(1, 1), "h.test", "/a b<\"'>&\xC3\xA9", 100, "http://h.test/a%20b%3C%22%27%3E%26%C3%A9/", "Keep-Alive"},
      {__LINE__, kMethodGet, MakeVersion(1, 0), "", "/docs", 100, "http://default.test/docs/", "Keep-Alive"},
      // Longer than one formatted text: sent whole, never cut.
      {__LINE__, kMethodGet, MakeVersion(1, 1), "h.test", longPath, 100, "http://h.test" + longPath + "/", "Keep-Alive"},
      // Encoded, head and page together outgrow the send buffer: still one whole answer.
      {__LINE__, kMethodGet, MakeVersion(1, 1), "h.test", spacedPath, 100, "http://h.test" + encodedPath + "/", "Keep-Alive"},
      // The query goes along; what could end the quoted text or begin markup is encoded.
      {__LINE__, kMethodGet, MakeVersion(1, 1), "h.test", "/docs", 100, "http://h.test/docs/?x=1&y=%2F", "Keep-Alive", "x=1&y=%2F"},
      {__LINE__, kMethodHead, MakeVersion(1, 1), "h.test", "/docs", 100, "http://h.test/docs/?", "Keep-Alive", ""},
      {__LINE__, kMethodGet, MakeVersion(1, 1), "h.test", "/docs", 100, "http://h.test/docs/?a=%27%3Cb%3E%22%5C%60", "Keep-Alive", "a='<b>\"\\`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Reset();
    SetRequest(c.method, c.version, 302);
    connection_.request.host = c.host;
    connection_.uri = c.uri;
    connection_.request.hasUri = true;
    connection_.request.queryString = c.query;
    connection_.requestsLeft = c.requestsLeft;
    int result = 0;
    std::string received = Exchange([&] { result = SendErrorResponse(connection_); });
    EXPECT_EQ(result, 1);
    // Every method except HEAD expects the page after the head.
    const std::string expected = Redirect(c.location, c.connection, c.method != kMethodHead);
    EXPECT_EQ(WithoutDate(received), expected);
    EXPECT_EQ(connection_.request.status, 302);
    // The log counts the page, not the head.
    const std::size_t pageStart = expected.find("\r\n\r\n") + 4;
    EXPECT_EQ(connection_.request.bytesSent, static_cast<long long>(expected.size() - pageStart));
    // A redirect leaves requestsLeft as it was, even at 1, where the head says Close.
    EXPECT_EQ(connection_.requestsLeft, c.requestsLeft);
  }
}

TEST_F(ResponseTest, SendFileBodyDeliversALargeFileWhole) {
  // Adding 8191 makes the size odd, so the last read falls short of any power-of-two buffer. The
  // fixed seed gives the same random bytes, NULs included, on every run.
  std::string bytes(3 * 1024 * 1024 + 8191, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  WriteFile(root_ / "big.bin", bytes);
  File file;
  ASSERT_EQ(file.OpenRead((root_ / "big.bin").c_str()), 0);
  // The head is copied into the buffer first. Passing head.size() tells SendFileBody how many
  // bytes the buffer already holds, and those go out before the file bytes.
  char buffer[kTransferBufferSize];
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  std::memcpy(buffer, head.data(), head.size());
  int result = 0;
  std::string received = Exchange(
      [&] { result = SendFileBody(file, bytes.size(), buffer, sizeof buffer, head.size(), connection_); });
  EXPECT_EQ(result, 1);
  ASSERT_EQ(received.size(), head.size() + bytes.size());
  // EXPECT_TRUE on == keeps gtest from printing megabytes of both strings on failure.
  EXPECT_TRUE(received == head + bytes);
  // bytesSent counts the file bytes only, not the head that went out with them.
  EXPECT_EQ(connection_.request.bytesSent, static_cast<long long>(bytes.size()));
}

TEST_F(ResponseTest, SendFileBodyEdges) {
  char buffer[kTransferBufferSize];
  {
    SCOPED_TRACE("an empty file sends the head alone");
    WriteFile(root_ / "empty", "");
    File file;
    ASSERT_EQ(file.OpenRead((root_ / "empty").c_str()), 0);
    std::memcpy(buffer, "HEAD\r\n\r\n", 8);
    // With 0 bytes announced, the 8 head bytes already in the buffer go out alone and the result
    // is 1.
    std::string received = Exchange([&] { EXPECT_EQ(SendFileBody(file, 0, buffer, sizeof buffer, 8, connection_), 1); });
    EXPECT_EQ(received, "HEAD\r\n\r\n");
    EXPECT_EQ(connection_.request.bytesSent, 0);
  }
  {
    SCOPED_TRACE("a failed first read sends nothing");
    Reset();
    File unopened;
    std::memcpy(buffer, "HEAD\r\n\r\n", 8);
    // An unopened file fails its first read. Nothing goes out, not even the 8 head bytes waiting
    // in the buffer, and the result is -1.
    std::string received = Exchange([&] { EXPECT_EQ(SendFileBody(unopened, 10, buffer, sizeof buffer, 8, connection_), -1); });
    EXPECT_EQ(received, "");
  }
  {
    SCOPED_TRACE("a failed send records 200");
    Reset();
    File file;
    ASSERT_EQ(file.OpenRead((root_ / "errors/404.htm").c_str()), 0);
    // Closing the client makes the server's send fail. Even then the result is 1, the status is
    // recorded as 200 and bytesSent stays 0.
    client_.Close();
    connection_.request.status = 404;
    EXPECT_EQ(SendFileBody(file, sizeof kPage404 - 1, buffer, sizeof buffer, 0, connection_), 1);
    EXPECT_EQ(connection_.request.status, 200);
    EXPECT_EQ(connection_.request.bytesSent, 0);
  }
}

// The body is exactly the length the head announced, whatever the file
// holds by the time it is read: a file that grew gives that many bytes and
// the connection goes on; one that shrank gives what it has, and the
// connection ends. Sizes each side of the first buffer and of what is sent
// from the file itself.
TEST_F(ResponseTest, SendFileBodySendsExactlyTheAnnouncedLength) {
  struct Case {
    std::size_t fileSize;
    std::uint64_t announced;
  };
  // Each pair is a file size and an announced length. In {100, 0}, a file read with nothing
  // announced sends the head alone, and the connection goes on.
  const Case cases[] = {
      {100, 40}, {100, 0}, {9000, 8000}, {20000, 12000}, {3 * 1024 * 1024, 2 * 1024 * 1024 + 5},  // grew
      {40, 100}, {8000, 9000}, {12000, 20000}, {2 * 1024 * 1024, 3 * 1024 * 1024},                 // shrank
  };
  std::string bytes(3 * 1024 * 1024, '\0');
  std::mt19937 random(11);
  for (char& c : bytes) c = static_cast<char>(random());
  char buffer[kTransferBufferSize];
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE("file " + std::to_string(c.fileSize) + " bytes, head announced " + std::to_string(c.announced));
    Reset();
    WriteFile(root_ / "changed.bin", bytes.substr(0, c.fileSize));
    File file;
    ASSERT_EQ(file.OpenRead((root_ / "changed.bin").c_str()), 0);
    std::memcpy(buffer, head.data(), head.size());
    const std::string received = Exchange(
        [&] { EXPECT_EQ(SendFileBody(file, c.announced, buffer, sizeof buffer, head.size(), connection_), 1); });
    // For example, {40, 100} sends 40 bytes and ends the connection, while {100, 40} sends 40
    // bytes and leaves requestsLeft at 100.
    const std::size_t expected = std::min<std::size_t>(c.fileSize, c.announced);
    ASSERT_EQ(received.size(), head.size() + expected);
    // The file was written from the start of bytes, so the received body must match that prefix.
    EXPECT_TRUE(received.compare(head.size(), expected, bytes, 0, expected) == 0);
    EXPECT_EQ(connection_.request.bytesSent, static_cast<long long>(expected));
    EXPECT_EQ(connection_.requestsLeft, c.fileSize >= c.announced ? 100 : 1);
  }
}

// Set by the sending thread's wait hook: the sender waits for its client.
std::mutex hookMutex;
// These flags are shared between the sender, its wait hook and the reader, and are only touched
// under hookMutex. Notifying after the lock is released lets the woken thread take the mutex at
// once.
std::condition_variable hookChanged;
bool senderWaits = false;
bool senderDone = false;
void NoteSenderWaits() {
  {
    std::lock_guard lock(hookMutex);
    senderWaits = true;
  }
  hookChanged.notify_all();
}
void NoteSenderDone() {
  {
    std::lock_guard lock(hookMutex);
    senderDone = true;
  }
  hookChanged.notify_all();
}

// Bytes past the outbox's bound go to its own file only while every outbox's
// file together stays within the spool's bound; past it the worker waits for
// its client, and every byte still arrives once, in order.
TEST_F(ResponseTest, SpooledBytesStayWithinTheirBound) {
  // 3 MiB goes out in 16 KiB pieces, 192 calls in all, against a spool bound of 600 KiB.
  constexpr std::uint64_t kLimit = 600 * 1024;
  SetSpoolLimit(kLimit);
  // With the outbox enabled, bytes the socket cannot take at once are held by the server instead
  // of blocking the send at the socket.
  connection_.outbox.enabled = true;
  std::string bytes(3 * 1024 * 1024, '\0');
  std::mt19937 random(5);
  for (char& c : bytes) c = static_cast<char>(random());
  std::string received;
  // The flags live at namespace scope, so they are reset in case an earlier run left them set.
  senderWaits = false;
  senderDone = false;
  // The client reads nothing until the sender waits for it (or is done).
  std::thread reader([&] {
    {
      std::unique_lock lock(hookMutex);
      // Holding the reader back until the sender waits lets the socket buffer fill and the spool
      // reach its bound. A reader draining from the start could keep the bound from ever being
      // reached.
      hookChanged.wait(lock, [] { return senderDone || senderWaits; });
    }
    char buffer[16384];
    for (long n; (n = client_.Receive(buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  bool waited = false;
  std::thread sender([&] {
    // The hook is set on the sender thread only, and NoteSenderWaits runs when that thread has to
    // wait for its client.
    SetThreadWaitHook(NoteSenderWaits);
    std::uint64_t peak = 0;
    constexpr std::size_t kPiece = 16 * 1024;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
      // Every call must report its whole piece as taken, whether the bytes went out, were kept in
      // the outbox or were spooled.
      EXPECT_EQ(SendResponseBytes(connection_, bytes.data() + at, kPiece), static_cast<long>(kPiece));
      // SpooledBytes is sampled after each piece, so peak is the largest total seen between calls.
      peak = std::max(peak, SpooledBytes());
    }
    EXPECT_LE(peak, kLimit);
    {
      std::lock_guard lock(hookMutex);
      // hookMutex guards both flags, so senderWaits is read under it.
      waited = senderWaits;  // the bound made it wait
    }
    // This releases the reader even if the hook never ran, so the test ends with waited false
    // instead of hanging.
    NoteSenderDone();
    // What waits goes out as the client takes it.
    while (HasUnsent(connection_)) {
      const int result = ContinueSending(connection_, MonotonicMs());
      if (result == 0) break;
      if (result == kSendWait) connection_.socket.WaitUntil(connection_.waitFor, 1000);
    }
    SetThreadWaitHook(nullptr);
    // The reader's loop ends only on this end of stream.
    connection_.socket.ShutdownSend();
  });
  sender.join();
  reader.join();
  EXPECT_TRUE(waited);
  // The bound is put back to kMaxSpooledBytes before the checks, so a failed assertion does not
  // leave the small bound for later tests.
  SetSpoolLimit(kMaxSpooledBytes);
  EXPECT_EQ(SpooledBytes(), 0u);
  ASSERT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

// The third field is the weekday, with 0 printed as Sun, 5 as Fri and 6 as Sat. The fourth field
// is the day, always printed with two digits.
TEST(DateText, Pattern) {
  struct {
    int line;
    CalendarTime time;
    const char* text;
  } cases[] = {
      {__LINE__, {2026, 12, 0, 6, 14, 41, 23, 0}, "Sun, 06 Dec 2026 14:41:23 GMT"},
      {__LINE__, {2024, 3, 6, 9, 0, 0, 0, 0}, "Sat, 09 Mar 2024 00:00:00 GMT"},
      {__LINE__, {2024, 3, 0, 10, 23, 59, 59, 0}, "Sun, 10 Mar 2024 23:59:59 GMT"},
      {__LINE__, {1999, 1, 5, 1, 1, 2, 3, 0}, "Fri, 01 Jan 1999 01:02:03 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The zeroed buffer keeps STREQ reading a terminated string even if nothing is written.
    char buffer[kDateTextSize] = {};
    EXPECT_EQ(FormatDateText(c.time, buffer), 1);
    EXPECT_STREQ(buffer, c.text);
  }
  // "same" must survive both refused calls: month 13 and weekday 7 each return 0 without writing
  // to the buffer.
  char untouched[kDateTextSize] = "same";
  EXPECT_EQ(FormatDateText({2024, 13, 0, 1, 0, 0, 0, 0}, untouched), 0);
  EXPECT_EQ(FormatDateText({2024, 1, 7, 1, 0, 0, 0, 0}, untouched), 0);
  EXPECT_STREQ(untouched, "same");
}

TEST(DateText, CurrentTime) {
  char buffer[kDateTextSize] = {};
  EXPECT_EQ(FormatHttpDate(buffer), 1);
  // Masking to "Date: *" proves the current text matches the pattern WithoutDate accepts. The
  // streamed buffer shows the text if it does not.
  EXPECT_EQ(WithoutDate(std::string("Date: ") + buffer + "\r\n"), "Date: *\r\n") << buffer;
}

TEST_F(ResponseTest, FileTimeIsTheLastWriteInUtc) {
  const fs::path path = root_ / "dated";
  WriteFile(path, "x");
  struct timespec times[2] = {{1796568083, 0}, {1796568083, 0}};  // Sun, 6 Dec 2026 14:41:23 UTC
  // times[0] is the access time and times[1] the modification time. Both are set, so whichever one
  // FormatFileTime reads gives the same text.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  File file;
  ASSERT_EQ(file.OpenRead(path.c_str()), 0);
  char first[kDateTextSize] = {};
  char second[kDateTextSize] = {};
  // Two calls on one open file must give the same text.
  EXPECT_EQ(FormatFileTime(file, first), 1);
  EXPECT_EQ(FormatFileTime(file, second), 1);
  EXPECT_STREQ(first, "Sun, 06 Dec 2026 14:41:23 GMT");
  EXPECT_STREQ(first, second);

  // A File never opened gives 0 and leaves the buffer as it was.
  File unopened;
  char untouched[kDateTextSize] = {};
  EXPECT_EQ(FormatFileTime(unopened, untouched), 0);
  EXPECT_STREQ(untouched, "");
}

}  // namespace
}  // namespace halbek

// The CGI environment block and working directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "content/cgi.h"
#include "http/parse.h"
#include "platform/format.h"

namespace halbek {
namespace {

// The directory of this path, with its trailing '/', becomes both the working directory and
// DOCUMENT_ROOT.
constexpr char kScriptPath[] = "/srv/site/htdocs/cgi/t.pl";

// entries holds the block's strings in order; endsWithTwoNuls records whether the last one was
// followed by an empty string inside the block.
struct BuiltEnvironment {
  std::vector<std::string> entries;
  std::string workingDirectory;
  bool endsWithTwoNuls = false;
};

// Reads the block as NUL-ended strings, one after another, up to the first empty string.
BuiltEnvironment Build(const Connection& connection, const char* mappedPath) {
  // Filled with something else than NULs: the block must come out ended by itself.
  std::vector<char> block(kCgiEnvironmentSize, 'x');
  // Zeroed, so a directory the builder does not write reads as empty.
  char workingDirectory[kCgiWorkingDirectorySize] = {};
  BuildCgiEnvironment(block.data(), connection, workingDirectory, mappedPath);
  BuiltEnvironment built;
  std::size_t at = 0;
  while (at < block.size() && block[at] != '\0') {
    built.entries.emplace_back(block.data() + at);
    at += built.entries.back().size() + 1;
  }
  // at > 0 rules out an empty block, and at < block.size() keeps the second NUL inside the buffer.
  built.endsWithTwoNuls = at > 0 && at < block.size() && block[at - 1] == '\0' && block[at] == '\0';
  built.workingDirectory = workingDirectory;
  return built;
}

class CgiEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset so the first entry is "SystemRoot=" unless a test sets it; TearDown unsets it again so
    // a value set by one test does not carry over to the next.
    unsetenv("SystemRoot");
    server.port = 8080;
    connection.server = &server;
    connection.remoteAddress = "127.0.0.1";
    connection.remotePort = 40000;
    connection.uri = "/cgi/t.pl";
    connection.request.hasUri = true;
    connection.request.methodName = "GET";
  }
  void TearDown() override { unsetenv("SystemRoot"); }

  ServerBlock server;
  Connection connection;
};

// Entries come in this fixed order; SCRIPT_NAME and SCRIPT_FILENAME both hold the last component
// of the uri, and DOCUMENT_ROOT holds the script's directory.
TEST_F(CgiEnvironmentTest, EveryEntryInOrder) {
  Request& r = connection.request;
  r.methodName = "POST";
  r.protocol = "HTTP/1.1";
  r.host = "localhost";
  r.accept = "*/*";
  r.acceptEncoding = "gzip";
  r.acceptLanguage = "en";
  r.connectionHeader = "close";
  r.queryString = "a=1&b=2";
  r.userAgent = "tester/1.0";
  r.referer = "http://localhost/";
  r.cookie = "k=v";
  r.contentLength = 5;
  r.contentType = "text/plain";

  const BuiltEnvironment built = Build(connection, kScriptPath);
  const std::vector<std::string> expected = {
      "SystemRoot=",
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_PORT=8080",
      "SERVER_SOFTWARE=halbek/4.6",
      "REQUEST_METHOD=POST",
      "SERVER_PROTOCOL=HTTP/1.1",
      "HTTP_HOST=localhost",
      "HTTP_ACCEPT=*/*",
      "HTTP_ACCEPT_ENCODING=gzip",
      "HTTP_ACCEPT_LANGUAGE=en",
      "HTTP_CONNECTION=close",
      "REMOTE_ADDR=127.0.0.1",
      "REMOTE_PORT=40000",
      "QUERY_STRING=a=1&b=2",
      "HTTP_USER_AGENT=tester/1.0",
      "REQUEST_URI=/cgi/t.pl",
      "HTTP_REFERER=http://localhost/",
      "HTTP_COOKIE=k=v",
      "CONTENT_LENGTH=5",
      "CONTENT_TYPE=text/plain",
      "SCRIPT_NAME=t.pl",
      "SCRIPT_FILENAME=t.pl",
      "DOCUMENT_ROOT=/srv/site/htdocs/cgi/",
  };
  EXPECT_EQ(built.entries, expected);
  EXPECT_TRUE(built.endsWithTwoNuls);
  EXPECT_EQ(built.workingDirectory, "/srv/site/htdocs/cgi/");
}

// Entries marked "when set" appear exactly when the request carried the item,
// also with an empty value.
struct OptionalEntryCase {
  // The lambda edits a copy of the base connection; expected lists only the entries between the
  // fixed head and tail.
  int line;
  std::function<void(Connection&)> change;
  std::vector<std::string> expected;
};

TEST_F(CgiEnvironmentTest, OptionalEntries) {
  const std::vector<std::string> head = {"SystemRoot=", "GATEWAY_INTERFACE=CGI/1.1",
                                         "SERVER_PORT=8080", "SERVER_SOFTWARE=halbek/4.6",
                                         "REQUEST_METHOD=GET"};
  const std::vector<std::string> tail = {"SCRIPT_NAME=t.pl", "SCRIPT_FILENAME=t.pl",
                                         "DOCUMENT_ROOT=/srv/site/htdocs/cgi/"};
  const OptionalEntryCase cases[] = {
      {__LINE__, [](Connection&) {},
       {"REMOTE_ADDR=127.0.0.1", "REMOTE_PORT=40000", "REQUEST_URI=/cgi/t.pl"}},
      {__LINE__, [](Connection& c) { c.remoteAddress.clear(); },
       {"REMOTE_PORT=40000", "REQUEST_URI=/cgi/t.pl"}},
      {__LINE__,
       [](Connection& c) {
         c.request.host = "";
         c.request.queryString = "";
         c.request.cookie = "";
       },
       {"HTTP_HOST=", "REMOTE_ADDR=127.0.0.1", "REMOTE_PORT=40000", "QUERY_STRING=",
        "REQUEST_URI=/cgi/t.pl", "HTTP_COOKIE="}},
      {__LINE__, [](Connection& c) { c.request.contentLength = 0; c.request.contentType = ""; },
       {"REMOTE_ADDR=127.0.0.1", "REMOTE_PORT=40000", "REQUEST_URI=/cgi/t.pl",
        "CONTENT_TYPE="}},
      {__LINE__, [](Connection& c) { c.request.contentLength = 10; },
       {"REMOTE_ADDR=127.0.0.1", "REMOTE_PORT=40000", "REQUEST_URI=/cgi/t.pl",
        "CONTENT_LENGTH=10"}},
  };
  for (const OptionalEntryCase& test : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << test.line);
    Connection c;
    c.server = &server;
    c.remoteAddress = connection.remoteAddress;
    c.remotePort = connection.remotePort;
    c.uri = connection.uri;
    c.request = connection.request;
    test.change(c);
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), test.expected.begin(), test.expected.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Build(c, kScriptPath).entries, expected);
  }
}

TEST_F(CgiEnvironmentTest, ScriptNameIsTheLastComponentOfUri) {
  struct Case {
    int line;
    const char* uri;
    const char* scriptName;
  } const cases[] = {
      {__LINE__, "/cgi/t.pl", "SCRIPT_NAME=t.pl"},
      {__LINE__, "/t.pl", "SCRIPT_NAME=t.pl"},
      {__LINE__, "t.pl", "SCRIPT_NAME=t.pl"},
      {__LINE__, "/cgi/", "SCRIPT_NAME="},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << test.line);
    connection.uri = test.uri;
    const BuiltEnvironment built = Build(connection, kScriptPath);
    // Five head entries, REMOTE_ADDR, REMOTE_PORT and REQUEST_URI, then the tail put SCRIPT_NAME
    // at index 8 and SCRIPT_FILENAME at 9.
    ASSERT_EQ(built.entries.size(), 11u);
    EXPECT_EQ(built.entries[8], test.scriptName);
    // Replacing the 11 characters of "SCRIPT_NAME" gives the SCRIPT_FILENAME entry with the same
    // value.
    EXPECT_EQ(built.entries[9], std::string(test.scriptName).replace(0, 11, "SCRIPT_FILENAME"));
  }
}

// The directory is the mapped path up to and including its last '/', with CR and LF turned into
// blanks; a path with no '/' gives an empty directory.
TEST_F(CgiEnvironmentTest, WorkingDirectory) {
  const std::string longest(kCgiWorkingDirectorySize - 2, 'd');  // with its '/', 259 bytes
  struct Case {
    int line;
    std::string mappedPath;
    std::string directory;
  } const cases[] = {
      {__LINE__, "/srv/htdocs/cgi/t.pl", "/srv/htdocs/cgi/"},
      {__LINE__, "/srv/a\rb\nc/t.pl", "/srv/a b c/"},
      {__LINE__, "t.pl", ""},
      {__LINE__, longest + "/t.pl", longest + "/"},
      {__LINE__, longest + "d/t.pl", ""},  // does not fit with its terminator
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << test.line);
    const BuiltEnvironment built = Build(connection, test.mappedPath.c_str());
    EXPECT_EQ(built.workingDirectory, test.directory);
    // DOCUMENT_ROOT always matches the working directory, even when that is empty.
    EXPECT_EQ(built.entries.back(), "DOCUMENT_ROOT=" + test.directory);
  }
}

TEST_F(CgiEnvironmentTest, LongValuesGoInWhole) {
  const std::string cookie(4002, 'c');
  connection.request.cookie = cookie.c_str();
  const BuiltEnvironment built = Build(connection, kScriptPath);
  // The cookie adds a twelfth entry, HTTP_COOKIE at index 8, which moves SCRIPT_NAME to 9.
  ASSERT_EQ(built.entries.size(), 12u);
  EXPECT_EQ(built.entries[8], "HTTP_COOKIE=" + cookie);
  EXPECT_EQ(built.entries[9], "SCRIPT_NAME=t.pl");
}

TEST_F(CgiEnvironmentTest, SystemRootComesFromTheServersEnvironment) {
  setenv("SystemRoot", "C:/Windows", 1);
  EXPECT_EQ(Build(connection, kScriptPath).entries.front(), "SystemRoot=C:/Windows");
}

// Every field at the largest value the parser lets through, a uri as long as
// a target with an index name appended, and a SystemRoot of 2048 bytes: every
// entry goes in whole and the block still ends with its two NULs.
TEST_F(CgiEnvironmentTest, LargestRequestFitsTheBlock) {
  // The uri is kMaxRequestTarget + 255 bytes long and has a single '/', so SCRIPT_NAME and
  // SCRIPT_FILENAME each carry the whole run of 'u' besides REQUEST_URI.
  const std::string uri = "/" + std::string(kMaxRequestTarget - 1 + 255, 'u');
  Request& r = connection.request;
  struct {
    const char** field;
    std::string value;
  } fields[] = {
      {&r.protocol, "HTTP/1.1"},
      {&r.host, std::string(127, 'h')},
      {&r.accept, std::string(256, 'a')},
      {&r.acceptEncoding, std::string(256, 'e')},
      {&r.acceptLanguage, std::string(128, 'l')},
      {&r.connectionHeader, "keep-alive"},
      {&r.queryString, std::string(kMaxQueryString, 'q')},
      {&r.userAgent, std::string(256, 'u')},
      {&r.referer, std::string(2048, 'r')},
      {&r.cookie, std::string(4098, 'c')},
      {&r.contentType, std::string(128, 't')},
  };
  std::size_t total = 0;
  for (auto& f : fields) {
    *f.field = f.value.c_str();
    total += f.value.size();
  }
  setenv("SystemRoot", std::string(2048, 's').c_str(), 1);
  r.contentLength = 1;
  connection.uri = uri;
  const BuiltEnvironment built = Build(connection, kScriptPath);
  // 23 entries, the same set as in EveryEntryInOrder.
  EXPECT_EQ(built.entries.size(), 23u);
  EXPECT_TRUE(built.endsWithTwoNuls);
  std::size_t values = 0;
  // Adds up the length of each value, the part after the first '='.
  for (const std::string& entry : built.entries) values += entry.size() - entry.find('=') - 1;
  EXPECT_GT(values, total + 2048 + 3 * 2048);  // SystemRoot and the uri three times, whole
}

}  // namespace
}  // namespace halbek

// One whole request cycle in process: parse, route (static files, listings,
// redirects, POST refusals), error response and log line, over a socket pair
// and a small fixed tree. The client's bytes must agree with the record:
// the status line with the logged status, Content-Length with the body sent.
// Input: the head text; bytes after its first NUL are body bytes that came with it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "config/mime_types.h"
#include "content/post.h"
#include "content/routing.h"
#include "http/parse.h"
#include "http/response.h"
#include "runtime/access_log.h"
#include "require.h"

namespace {

using namespace halbek;

std::string root;  // ends with '/'
ServerBlock block;

void MakeDirectory(const std::string& path) { Require(::mkdir(path.c_str(), 0755) == 0, "mkdir"); }

void MakeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  FILE* file = std::fopen(path.c_str(), "w");
  Require(file != nullptr, "create a tree file");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  Require(::chmod(path.c_str(), mode) == 0, "chmod");
}

void RemoveTree() {
  const std::string command = "rm -rf '" + root + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root.c_str());
}

// Checks the response against the record it was built from.
void CheckResponse(std::string_view response, const Request& request) {
  // Every request is answered; only a request line accepted without a
  // protocol (or of version 0.x) gets its bytes without a head.
  Require(!response.empty(), "request left unanswered");
  if (VersionMajor(request.version) != 0) Require(response.starts_with("HTTP/1."), "answer without a head");
  if (!response.starts_with("HTTP/1.")) return;  // the version-0 form: bytes alone
  Require(response.size() > 12, "status line");
  const int code = std::atoi(std::string(response.substr(9, 3)).c_str());
  Require(code == request.status, "status line differs from the logged status");
  const std::size_t headEnd = response.find("\r\n\r\n");
  Require(headEnd != std::string_view::npos, "response head unterminated");
  const std::string_view head = response.substr(0, headEnd + 2);
  const std::size_t bodySize = response.size() - headEnd - 4;
  const std::size_t at = head.find("Content-Length: ");
  if (request.method == kMethodHead) {
    Require(bodySize == 0, "body sent for HEAD");
  } else if (at != std::string_view::npos) {
    const long long length = std::atoll(std::string(head.substr(at + 16)).c_str());
    Require(length == static_cast<long long>(bodySize), "Content-Length differs from the body");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tree[] = "/tmp/halbek-fuzz-site-XXXXXX";
  Require(::mkdtemp(tree) != nullptr, "mkdtemp");
  root = std::string(tree) + "/";
  std::atexit(RemoveTree);
  MakeDirectory(root + "errors");
  for (const char* status : {"400", "401", "403", "404", "405", "500", "501"}) {
    MakeFile(root + "errors/" + status + ".htm", std::string("<p>error ") + status + "</p>\n");
  }
  MakeDirectory(root + "www");
  MakeFile(root + "www/index.html", "<p>home</p>\n");
  MakeFile(root + "www/big.txt", std::string(3 * kTransferBufferSize + 17, 'b'));
  MakeFile(root + "www/ro.txt", "read only", 0444);
  MakeDirectory(root + "www/sub");
  MakeFile(root + "www/sub/a.txt", "a");
  MakeDirectory(root + "www/list");
  MakeFile(root + "www/list/access.txt", "Options list\n");
  MakeFile(root + "www/list/one.gif", "gif");
  MakeFile(root + "www/list/a&b<c>.txt", "escaped");
  MakeDirectory(root + "www/list/inner");
  MakeDirectory(root + "www/cgi");
  MakeFile(root + "www/cgi/access.txt", "Options cgi\n");
  MakeFile(root + "www/cgi/t.txt", "not a script");

  serverConfig.serverRoot = root;
  serverConfig.errorFiles = "errors";
  serverConfig.accessFileName = "access.txt";
  serverConfig.mimeTypes = {{".html", "text/html"}, {".txt", "text/plain"}, {".gif", "image/gif"}};
  block.directoryIndex[0] = "index.html";
  block.virtualHosts = {{"localhost", "www"}};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(bytes, '\0', size);
  const std::size_t headSize =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : size;
  std::string head(bytes, headSize);

  Connection connection;
  Socket client;
  Require(CreateSocketPair(connection.socket, client), "CreateSocketPair");
  client.ShutdownSend();  // everything the client sends is already here
  connection.server = &block;
  connection.remoteAddress = "127.0.0.1";
  connection.requestsLeft = 100;
  if (nul != nullptr && headSize + 1 < size) {
    connection.body.assign(bytes + headSize + 1, size - headSize - 1);
    connection.request.bodyReceived = static_cast<long long>(connection.body.size());
    connection.request.hasBody = true;
  }

  std::string response;
  std::thread reader([&] {
    char buffer[16384];
    for (long got; (got = client.Receive(buffer, sizeof buffer)) > 0;) {
      response.append(buffer, static_cast<std::size_t>(got));
    }
  });

  Request& request = connection.request;
  int result = -1;
  if (ParseRequest(head.data(), connection) == 1) {
    if (request.method == kMethodGet || request.method == kMethodHead) {
      if (request.hasBody) connection.requestsLeft = 1;
      result = HandleGetRequest(connection);
    } else if (request.method == kMethodPost) {
      result = HandlePost(connection);
    } else {
      request.status = 501;
    }
  }
  if (result == -1) SendErrorResponse(connection);
  auto line = std::make_unique<char[]>(kMaxLogLine + 1);
  FormatAccessLogLine(connection, CalendarTime{}, line.get());
  connection.socket.ShutdownSend();
  reader.join();

  CheckResponse(response, request);
  return 0;
}

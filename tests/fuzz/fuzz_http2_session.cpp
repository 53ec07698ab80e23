// Frames from a client, after its preface, fed to an HTTP/2 session that
// answers from a small site: whatever comes, the session ends (the client
// has closed) within a bounded number of steps, without a sanitizer report.
// Input: the bytes after the preface, as the client sent them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/config.h"
#include "http/connection.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "require.h"
#include "runtime/http2_session.h"

namespace {

using namespace halbek;

// A session that has taken all its input and been told of the close needs
// far fewer steps than this.
constexpr int kMostSteps = 10000;

std::string root;
ServerBlock block;

void MakeDirectory(const std::string& path) { Require(::mkdir(path.c_str(), 0755) == 0, "mkdir"); }
void MakeFile(const std::string& path, const std::string& text) {
  Require(AppendTextLine(path.c_str(), text), "write a file");
}
void RemoveTree() {
  if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tree[] = "/tmp/halbek-fuzz-h2-XXXXXX";
  Require(::mkdtemp(tree) != nullptr, "mkdtemp");
  root = std::string(tree) + "/";
  std::atexit(RemoveTree);
  MakeDirectory(root + "www");
  MakeFile(root + "www/index.html", "<p>home</p>");
  MakeFile(root + "www/big.txt", std::string(100000, 'b'));
  MakeDirectory(root + "www/list");
  MakeFile(root + "www/list/access.txt", "Options list");
  serverConfig.serverRoot = root;
  serverConfig.mimeTypes = {{".html", "text/html"}, {".txt", "text/plain"}};
  serverConfig.acceptRanges = true;
  block.directoryIndex[0] = "index.html";
  block.virtualHosts = {{"localhost", "www"}};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Connection connection;
  Socket client;
  Require(CreateSocketPair(connection.socket, client), "CreateSocketPair");
  client.ShutdownSend();  // everything the client sends is already here
  connection.server = &block;
  connection.remoteAddress = "127.0.0.1";
  connection.requestsLeft = 100;
  std::thread reader([&] {
    char buffer[16384];
    while (client.Receive(buffer, sizeof buffer) > 0) {
    }
  });

  std::string received(kHttp2Preface);
  received.append(reinterpret_cast<const char*>(data), size);
  if (BeginHttp2(connection, received)) {
    int steps = 0;
    for (Step step; step.next != Next::kClose; ++steps) {
      Require(steps < kMostSteps, "the session did not end after the client closed");
      step = RunHttp2(connection);
    }
  }
  connection.http2.reset();
  connection.socket.Close();
  reader.join();
  return 0;
}

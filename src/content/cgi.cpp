#include "content/cgi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>

#include "config/ascii.h"
#include "content/chunked_post.h"
#include "http/send.h"
#include "platform/console.h"
#include "platform/format.h"
#include "platform/system.h"

namespace halbek {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRunHandler[] = "run";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kContinueExpectation = "100-continue";

// Hands a POST body to the program as it arrives, one block at a time: first
// the bytes that came with the head, then blocks from the socket, never past
// the announced length. The client must deliver kMinBytesPerTimeout per
// Timeout; when it stops, is slower or goes away, the program gets what
// arrived. A program that takes nothing for a whole Timeout is ended; one that
// closed its input simply gets no more.
// A chunked body was read whole beforehand, into spooled.
void StreamRequestBody(Connection& connection, PipeEnd& stdinWrite, ChildProcess& child, File* spooled) {
  Request& request = connection.request;
  if (request.methodName == nullptr || std::strcmp(request.methodName, "POST") != 0) return;
  const int timeoutMs = Config().timeout;
  if (spooled != nullptr) {
    const auto start = Clock::now();
    if (!FeedSpooledBody(*spooled, stdinWrite, timeoutMs) && timeoutMs > 0 &&
        Clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
      child.Kill();
    }
    return;
  }
  auto write = [&](const char* bytes, std::size_t size) {
    const auto start = Clock::now();
    if (stdinWrite.WriteAll(bytes, size, timeoutMs) >= 0) return true;
    if (timeoutMs > 0 && Clock::now() - start >= std::chrono::milliseconds(timeoutMs)) child.Kill();
    return false;
  };

  const long long early = std::min<long long>(
      {request.contentLength, request.bodyReceived, static_cast<long long>(connection.body.size())});
  if (early > 0 && !write(connection.body.data(), static_cast<std::size_t>(early))) return;
  long long received = std::max<long long>(early, 0);
  if (received >= request.contentLength) return;

  if (!AnswerExpectContinue(connection)) return;
  connection.LimitReceiveWait(timeoutMs);  // not the keep-alive wait of a later request
  const auto start = Clock::now();
  char block[kCgiBodyBlock];
  while (received < request.contentLength) {
    const auto wanted = static_cast<std::size_t>(
        std::min<long long>(kCgiBodyBlock, request.contentLength - received));
    const long count = connection.transport.Receive(block, wanted);
    if (count <= 0) return;
    received += count;
    request.bodyReceived = received;
    request.hasBody = true;
    if (!write(block, static_cast<std::size_t>(count))) return;
    if (timeoutMs > 0 &&
        Clock::now() - start >
            std::chrono::milliseconds(timeoutMs) * (1 + received / kMinBytesPerTimeout)) {
      return;
    }
  }
}

// "run" starts the script itself; any other handler is started with the
// script as its argument. Each path is quoted, so blanks in it stay inside
// one argument; a path holding a quote cannot be, and is refused.
bool BuildCommandLine(char* commandLine, const HandlerEntry& entry, const char* mappedPath) {
  if (std::strchr(mappedPath, '"') != nullptr || entry.handler.find('"') != std::string::npos) {
    return false;
  }
  int length;
  if (entry.handler == kRunHandler) {
    length = FormatText(commandLine, kCgiCommandLineSize, "\"%s\"", mappedPath);
  } else {
    length = FormatText(commandLine, kCgiCommandLineSize, "\"%s\" \"%s\"", entry.handler.c_str(),
                        mappedPath);
  }
  // A cut command line would start another program or file.
  if (static_cast<std::size_t>(length) >= kCgiCommandLineSize - 1 || commandLine[length - 1] != '"') {
    return false;
  }
  for (char* c = commandLine; *c != '\0'; ++c) {
    if (*c == '\r' || *c == '\n') *c = ' ';
  }
  return true;
}

bool WorkingDirectoryFits(const char* mappedPath) {
  const char* slash = std::strrchr(mappedPath, '/');
  return slash == nullptr ||
         static_cast<std::size_t>(slash - mappedPath) + 1 < kCgiWorkingDirectorySize;
}

// Programs running now (content/cgi.h).
std::atomic<int> runningPrograms{0};

// A place taken for the program of one request: given back when the request
// ends, unless a relay that waits for its client took it over.
class CgiPlace {
 public:
  explicit CgiPlace(const Connection& connection) : connection_(connection) {}
  ~CgiPlace() {
    if (connection_.cgiRelay == nullptr) ReleaseCgiPlace();
  }
  CgiPlace(const CgiPlace&) = delete;
  CgiPlace& operator=(const CgiPlace&) = delete;

 private:
  const Connection& connection_;
};

}  // namespace

bool TakeCgiPlace() {
  const int limit = Config().maxThreadPoolSize;
  int running = runningPrograms.load(std::memory_order_relaxed);
  do {
    if (running >= limit) return false;
  } while (!runningPrograms.compare_exchange_weak(running, running + 1, std::memory_order_relaxed));
  return true;
}

void ReleaseCgiPlace() { runningPrograms.fetch_sub(1, std::memory_order_relaxed); }

bool AnswerExpectContinue(Connection& connection) {
  const Request& request = connection.request;
  const bool expects = request.expect != nullptr &&
                       EqualsIgnoreCase(request.expect, kContinueExpectation) &&
                       request.version != 0 && request.version != MakeVersion(1, 0);
  // The request's own response has not begun: the outbox is empty, and these
  // few bytes go out at once.
  return !expects || SendResponseBytes(connection, kContinue) >= 0;
}

int StartProcess(const char* commandLine, const char* workingDirectory,
                 const char* environmentBlock, ChildProcess& child, PipeEnd& stdinWrite,
                 PipeEnd& stdoutRead) {
  // The platform layer makes both pipes, keeps our ends out of every child and
  // closes its copies of the child's ends, so the output ends with the child's.
  return SpawnProcess(commandLine, workingDirectory, environmentBlock, stdinWrite, stdoutRead,
                      child);
}

int RunCgi(const char* mappedPath, Connection& connection, const HandlerEntry& entry,
           File* spooledBody) {
  Request& request = connection.request;
  if (!TakeCgiPlace()) {
    request.status = 503;
    if (request.contentLength > request.bodyReceived) connection.requestsLeft = 1;  // left unread
    return -1;
  }
  const CgiPlace place(connection);
  // Destroyed in reverse order: output, input, then the child is reaped.
  ChildProcess child;
  PipeEnd stdinWrite;
  PipeEnd stdoutRead;
  int error = 0;
  if (!WorkingDirectoryFits(mappedPath)) {
    error = kErrorPathTooLong;
  } else {
    char environment[kCgiEnvironmentSize] = {};
    char workingDirectory[kCgiWorkingDirectorySize] = {};
    char commandLine[kCgiCommandLineSize] = {};
    BuildCgiEnvironment(environment, connection, workingDirectory, mappedPath);
    if (!BuildCommandLine(commandLine, entry, mappedPath)) {
      error = kErrorInvalidArgument;
    } else {
      error = StartProcess(commandLine, workingDirectory, environment, child, stdinWrite, stdoutRead);
    }
  }
  if (error != 0) {
    ConsolePrintf("StartProcess error[%d]\r\n", error);
    request.status = 404;
    if (request.contentLength > request.bodyReceived) connection.requestsLeft = 1;  // left unread
    return -1;
  }
  StreamRequestBody(connection, stdinWrite, child, spooledBody);
  stdinWrite.Close();  // the program sees the end of its input before we read
  // A body that did not arrive whole leaves the request's end unknown.
  if (request.method == kMethodPost && request.bodyReceived < request.contentLength) {
    connection.requestsLeft = 1;
  }
  return RelayCgiOutput(connection, stdoutRead, child);
}

}  // namespace halbek

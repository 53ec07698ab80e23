#include "content/cgi.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "config/ascii.h"
#include "platform/console.h"
#include "platform/format.h"
#include "platform/system.h"

namespace halbek {

namespace {

constexpr char kRunHandler[] = "run";
constexpr std::string_view kContinueExpectation = "100-continue";

// A POST body small enough for the program's input pipe goes in at once: an
// empty pipe holds it whole, so the write never waits on the program.
void WriteSmallBody(Connection& connection, PipeEnd& stdinWrite) {
  const Request& request = connection.request;
  if (request.method != kMethodPost || connection.body.empty()) return;
  const auto size = std::min<std::size_t>(connection.body.size(), static_cast<std::size_t>(request.contentLength));
  stdinWrite.WriteAll(connection.body.data(), size, Config().timeout);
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

bool ExpectsContinue(const Request& request) {
  return request.expect != nullptr && EqualsIgnoreCase(request.expect, kContinueExpectation) &&
         request.version != 0 && request.version != MakeVersion(1, 0);
}

int StartProcess(const char* commandLine, const char* workingDirectory,
                 const char* environmentBlock, ChildProcess& child, PipeEnd& stdinWrite,
                 PipeEnd& stdoutRead, const File* stdinFile) {
  // The platform layer makes the pipes, keeps our ends out of every child and
  // closes its copies of the child's ends, so the output ends with the child's.
  return SpawnProcess(commandLine, workingDirectory, environmentBlock, stdinWrite, stdoutRead,
                      child, stdinFile);
}

int RunCgi(const char* mappedPath, Connection& connection, const HandlerEntry& entry,
           const File* bodyFile) {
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
    char environment[kCgiEnvironmentSize];
    char workingDirectory[kCgiWorkingDirectorySize] = {};
    char commandLine[kCgiCommandLineSize] = {};
    BuildCgiEnvironment(environment, connection, workingDirectory, mappedPath);
    if (!BuildCommandLine(commandLine, entry, mappedPath)) {
      error = kErrorInvalidArgument;
    } else {
      error = StartProcess(commandLine, workingDirectory, environment, child, stdinWrite, stdoutRead, bodyFile);
    }
  }
  if (error != 0) {
    ConsolePrintf("StartProcess error[%d]\r\n", error);
    request.status = 404;
    if (request.contentLength > request.bodyReceived) connection.requestsLeft = 1;  // left unread
    return -1;
  }
  if (bodyFile == nullptr) WriteSmallBody(connection, stdinWrite);
  stdinWrite.Close();  // the program sees the end of its input before we read
  return RelayCgiOutput(connection, stdoutRead, child);
}

}  // namespace halbek

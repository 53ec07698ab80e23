#include "content/cgi.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "config/ascii.h"
#include "platform/console.h"
#include "platform/format.h"
#include "platform/system.h"

namespace halbek {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRunHandler[] = "run";
constexpr std::size_t kCgiReadChunk = 2047;  // bytes per read of the program's output
constexpr std::size_t kCgiHeadSize = 2048;   // the program's head must end within this
constexpr std::size_t kMaxStatusText = 63;
constexpr std::string_view kDefaultStatus = "200 OK";
constexpr std::string_view kRedirectStatus = "302 Found";
constexpr std::string_view kStatusField = "Status: ";
constexpr std::string_view kLocationField = "Location: ";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kContinueExpectation = "100-continue";
constexpr char kResponseHeadFormat[] = "HTTP/1.1 %.*s\r\nServer: %s\r\nConnection: close\r\n";
// Our status line and header lines, with the longest status text.
constexpr std::size_t kResponsePrefixSize =
    (sizeof kResponseHeadFormat - 1) - 6 + kMaxStatusText + (sizeof kServerName - 1);
static_assert(kResponsePrefixSize <= kMaxFormattedText);
constexpr int kInternalError = 500;

// The program's head, collected until its blank line.
struct CgiHead {
  char bytes[kCgiHeadSize];
  std::size_t length = 0;
  bool complete = false;

  bool Full() const { return length == kCgiHeadSize; }

  // Copies bytes of one chunk up to a NUL, the head's end or the size limit.
  // Returns the count taken; when the head is complete, the rest of the chunk
  // is body.
  std::size_t Take(const char* chunk, std::size_t size) {
    std::size_t i = 0;
    while (i < size && chunk[i] != '\0' && !Full()) {
      const std::size_t p = length;
      bytes[length++] = chunk[i++];
      if (bytes[p] == '\n' && p > 4 &&
          (bytes[p - 1] == '\n' ||
           (bytes[p - 1] == '\r' && bytes[p - 2] == '\n' && bytes[p - 3] == '\r'))) {
        complete = true;
        break;
      }
    }
    return i;
  }
};

std::string_view ChooseStatusText(std::string_view head) {
  const std::size_t at = head.find(kStatusField);
  if (at != std::string_view::npos) {
    std::string_view text = head.substr(at + kStatusField.size());
    return text.substr(0, std::min(text.find_first_of("\r\n"), kMaxStatusText));
  }
  if (head.find(kLocationField) != std::string_view::npos) return kRedirectStatus;
  return kDefaultStatus;
}

// The code a status text begins with: three digits from 100 to 599, alone or
// followed by a blank. 0 when the text has no such code.
int StatusCode(std::string_view text) {
  if (text.size() < 3 || (text.size() > 3 && text[3] != ' ')) return 0;
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    code = code * 10 + (text[i] - '0');
  }
  return code >= 100 && code <= 599 ? code : 0;
}

// Our status line and header lines, the program's head as it wrote it, and
// the first body bytes, in one send.
bool SendResponseHead(Connection& connection, std::string_view status, const CgiHead& head,
                      const char* body, std::size_t bodySize) {
  char response[kResponsePrefixSize + 1 + kCgiHeadSize + kCgiReadChunk];
  std::size_t length = static_cast<std::size_t>(
      FormatText(response, kResponsePrefixSize + 1, kResponseHeadFormat,
                 static_cast<int>(status.size()), status.data(), kServerName));
  std::memcpy(response + length, head.bytes, head.length);
  length += head.length;
  std::memcpy(response + length, body, bodySize);
  length += bodySize;
  return connection.transport.SendAll(response, length) >= 0;
}

// Milliseconds left until deadline, at least 1; 0 (no limit) without one.
int MillisecondsLeft(Clock::time_point deadline, bool limited) {
  if (!limited) return 0;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 1;
}

bool ExpectsContinue(const Request& request) {
  return request.expect != nullptr && EqualsIgnoreCase(request.expect, kContinueExpectation) &&
         request.version != 0 && request.version != MakeVersion(1, 0);
}

// Hands a POST body to the program as it arrives, one block at a time: first
// the bytes that came with the head, then blocks from the socket, never past
// the announced length. The client must deliver kMinBytesPerTimeout per
// Timeout; when it stops, is slower or goes away, the program gets what
// arrived. A program that takes nothing for a whole Timeout is ended; one that
// closed its input simply gets no more.
void StreamRequestBody(Connection& connection, PipeEnd& stdinWrite, ChildProcess& child) {
  Request& request = connection.request;
  if (request.methodName == nullptr || std::strcmp(request.methodName, "POST") != 0) return;
  const int timeoutMs = serverConfig.timeout;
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

  if (ExpectsContinue(request) && connection.transport.SendAll(kContinue) < 0) return;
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

// The program failed before its head was complete: it and everything it
// started end, and the client gets a 500.
int FailProgram(Connection& connection, ChildProcess& child) {
  child.Kill();
  connection.request.status = kInternalError;
  connection.request.bytesSent = 0;
  return -1;
}

}  // namespace

int StartProcess(const char* commandLine, const char* workingDirectory,
                 const char* environmentBlock, ChildProcess& child, PipeEnd& stdinWrite,
                 PipeEnd& stdoutRead) {
  // The platform layer makes both pipes, keeps our ends out of every child and
  // closes its copies of the child's ends, so the output ends with the child's.
  return SpawnProcess(commandLine, workingDirectory, environmentBlock, stdinWrite, stdoutRead,
                      child);
}

int RelayCgiOutput(Connection& connection, PipeEnd& stdoutRead, ChildProcess& child) {
  Request& request = connection.request;
  const int timeoutMs = serverConfig.timeout;
  const bool limited = timeoutMs > 0;
  // The head must be complete within Timeout of this moment, however busily
  // the program writes; afterwards the program may be silent Timeout at most.
  const auto headDeadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);

  char chunk[kCgiReadChunk];
  CgiHead head;
  for (;;) {
    const int waitMs = head.complete ? timeoutMs : MillisecondsLeft(headDeadline, limited);
    const long count = stdoutRead.Read(chunk, sizeof chunk, waitMs);
    if (count <= 0 && !head.complete) return FailProgram(connection, child);
    if (count < 0) {  // silent for the whole time-out
      child.Kill();
      break;
    }
    if (count == 0) break;
    const char* body = chunk;
    std::size_t bodySize = static_cast<std::size_t>(count);
    if (head.complete) {
      if (connection.transport.SendAll(body, bodySize) < 0) {
        child.Kill();  // the client went away: nobody reads what the program writes
        break;
      }
      request.bytesSent += static_cast<long long>(bodySize);
      continue;
    }
    const std::size_t taken = head.Take(chunk, bodySize);
    if (!head.complete) {
      if (head.Full()) return FailProgram(connection, child);
      if (limited && Clock::now() >= headDeadline) return FailProgram(connection, child);
      continue;
    }
    const std::string_view status = ChooseStatusText({head.bytes, head.length});
    const int code = StatusCode(status);
    if (code == 0) return FailProgram(connection, child);
    request.status = code;
    body += taken;
    bodySize -= taken;
    const bool headOnly = request.method == kMethodHead;
    if (headOnly) bodySize = 0;
    if (!SendResponseHead(connection, status, head, body, bodySize)) {
      child.Kill();
      break;
    }
    request.bytesSent += static_cast<long long>(bodySize);
    if (headOnly) {
      child.Kill();  // its body goes nowhere
      break;
    }
  }
  return 1;
}

int RunCgi(const char* mappedPath, Connection& connection, const HandlerEntry& entry) {
  // No length is announced: the end of the connection ends the response.
  connection.requestsLeft = 1;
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
    connection.request.status = 404;
    return -1;
  }
  StreamRequestBody(connection, stdinWrite, child);
  stdinWrite.Close();  // the program sees the end of its input before we read
  return RelayCgiOutput(connection, stdoutRead, child);
}

}  // namespace halbek

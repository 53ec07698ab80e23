#include "content/cgi.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/console.h"
#include "platform/format.h"

namespace halbek {

namespace {

constexpr char kRunHandler[] = "run";
constexpr std::size_t kCgiReadChunk = 2047;  // bytes per read of the program's output
constexpr std::size_t kCgiHeadSize = 2048;   // the program's head must end within this
constexpr std::size_t kMaxStatusText = 63;
constexpr std::string_view kDefaultStatus = "200 OK";
constexpr std::string_view kRedirectStatus = "302 Found";
constexpr std::string_view kStatusField = "Status: ";
constexpr std::string_view kLocationField = "Location: ";
constexpr char kResponseHeadFormat[] = "HTTP/1.1 %.*s\r\nServer: %s\r\nConnection: close\r\n";
// Our status line and header lines, with the longest status text.
constexpr std::size_t kResponsePrefixSize =
    (sizeof kResponseHeadFormat - 1) - 6 + kMaxStatusText + (sizeof kServerName - 1);
static_assert(kResponsePrefixSize <= kMaxFormattedText);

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

// Our status line and header lines, the program's head as it wrote it, and
// the first body bytes, in one send.
bool SendResponseHead(Connection& connection, const CgiHead& head, const char* body,
                      std::size_t bodySize) {
  char response[kResponsePrefixSize + 1 + kCgiHeadSize + kCgiReadChunk];
  const std::string_view status = ChooseStatusText({head.bytes, head.length});
  std::size_t length = static_cast<std::size_t>(
      FormatText(response, kResponsePrefixSize + 1, kResponseHeadFormat,
                 static_cast<int>(status.size()), status.data(), kServerName));
  std::memcpy(response + length, head.bytes, head.length);
  length += head.length;
  std::memcpy(response + length, body, bodySize);
  length += bodySize;
  return connection.socket.SendAll(response, length) >= 0;
}

// Hands a POST body to the program: only the bytes the server holds, at most
// the announced length.
void WriteRequestBody(const Connection& connection, PipeEnd& stdinWrite, ChildProcess& child,
                      int timeoutMs) {
  const Request& request = connection.request;
  if (request.methodName == nullptr || std::strcmp(request.methodName, "POST") != 0) return;
  const long long size =
      std::min({request.contentLength, request.bodyReceived,
                static_cast<long long>(connection.body.size())});
  if (size <= 0) return;
  const auto start = std::chrono::steady_clock::now();
  if (stdinWrite.WriteAll(connection.body.data(), static_cast<std::size_t>(size), timeoutMs) >= 0) {
    return;
  }
  // A program that took no input for the whole time-out is ended; one that
  // merely closed its input goes on.
  if (timeoutMs > 0 &&
      std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
    child.Kill();
  }
}

// "run" starts the script itself; any other handler is started with the script as argument.
void BuildCommandLine(char* commandLine, const HandlerEntry& entry, const char* mappedPath) {
  if (entry.handler == kRunHandler) {
    FormatText(commandLine, kCgiCommandLineSize, "%s", mappedPath);
  } else {
    FormatText(commandLine, kCgiCommandLineSize, "%s %s", entry.handler.c_str(), mappedPath);
  }
  for (char* c = commandLine; *c != '\0'; ++c) {
    if (*c == '\r' || *c == '\n') *c = ' ';
  }
}

bool WorkingDirectoryFits(const char* mappedPath) {
  const char* slash = std::strrchr(mappedPath, '/');
  return slash == nullptr ||
         static_cast<std::size_t>(slash - mappedPath) + 1 < kCgiWorkingDirectorySize;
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

int RelayCgiOutput(Connection& connection, PipeEnd& stdinWrite, PipeEnd& stdoutRead,
                   ChildProcess& child) {
  Request& request = connection.request;
  const int timeoutMs = serverConfig.timeout;
  WriteRequestBody(connection, stdinWrite, child, timeoutMs);
  stdinWrite.Close();  // the program sees the end of its input before we read

  char chunk[kCgiReadChunk];
  CgiHead head;
  for (;;) {
    const long count = stdoutRead.Read(chunk, sizeof chunk, timeoutMs);
    if (count < 0) {  // silent for the whole time-out
      child.Kill();
      break;
    }
    if (count == 0) break;
    const char* body = chunk;
    std::size_t bodySize = static_cast<std::size_t>(count);
    if (head.complete) {
      if (connection.socket.SendAll(body, bodySize) < 0) break;
    } else {
      // Without a head within its limit the output is read and dropped.
      if (head.Full()) continue;
      const std::size_t taken = head.Take(chunk, bodySize);
      if (!head.complete) continue;
      body += taken;
      bodySize -= taken;
      if (!SendResponseHead(connection, head, body, bodySize)) break;
    }
    request.bytesSent += static_cast<long long>(bodySize);
  }
  request.status = 200;  // logged as served, whatever the program's Status line said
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
    error = static_cast<int>(std::errc::filename_too_long);
  } else {
    char environment[kCgiEnvironmentSize] = {};
    char workingDirectory[kCgiWorkingDirectorySize] = {};
    char commandLine[kCgiCommandLineSize] = {};
    BuildCgiEnvironment(environment, connection, workingDirectory, mappedPath);
    BuildCommandLine(commandLine, entry, mappedPath);
    error = StartProcess(commandLine, workingDirectory, environment, child, stdinWrite, stdoutRead);
  }
  if (error != 0) {
    ConsolePrintf("StartProcess error[%d]\r\n", error);
    connection.request.status = 404;
    return -1;
  }
  return RelayCgiOutput(connection, stdinWrite, stdoutRead, child);
}

}  // namespace halbek

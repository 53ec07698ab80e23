// A CGI program's output, in fuzzer-chosen reads, through RelayCgiOutput;
// what the client receives is compared with a plain model of the relay.
// Input: byte 0 (low 4 bits) counts the explicit read sizes that follow as
// 16-bit values, and its bit 4 asks for HTTP/1.0 instead of HTTP/1.1; the rest is the program's output, written in those sizes
// and then in read-sized packets. A packet-mode pipe makes every read return
// exactly one packet.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "content/cgi.h"
#include "content/cgi_head.h"
#include "require.h"

namespace {

using namespace halbek;

constexpr std::size_t kReadSize = 2047;  // the relay's read size
constexpr std::size_t kHeadSize = kCgiHeadSize;  // the program's head must end within this

// Where the head ends: after the line feed of its first empty line, within
// the first kHeadSize bytes; 0 when it does not.
std::size_t HeadEnd(std::string_view output) {
  std::size_t lineStart = 0;
  for (std::size_t p = 0; p < output.size() && p < kHeadSize; ++p) {
    if (output[p] != '\n') continue;
    const std::string_view line = output.substr(lineStart, p - lineStart);
    if (line.empty() || line == "\r") return p + 1;
    lineStart = p + 1;
  }
  return 0;
}

std::string Hex(std::size_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

// The relay as described: the head must end within kHeadSize bytes and be
// well formed (its fields as ParseCgiHead writes them); then our status line,
// Date (compared as "-"), Server and Connection lines, the fields, and the
// body: up to the connection's end for HTTP/1.0, else in the program's
// Content-Length (never more) or in chunks, one per read of the program's
// output, and a last chunk; a 204 or 304 has no body and no framing field.
// Otherwise nothing is sent and the status is 500.
std::string Model(std::string_view output, const std::vector<std::size_t>& packets, bool http11,
                  long long& bodyBytes, int& status) {
  bodyBytes = 0;
  status = 500;
  const std::size_t end = HeadEnd(output);
  if (end == 0) return {};
  CgiAnswer answer;
  char fields[kCgiFieldsSize];
  const int fieldsSize = ParseCgiHead(output.substr(0, end), answer, fields);
  if (fieldsSize < 0) return {};
  status = answer.code;
  const bool bodiless = answer.code == 204 || answer.code == 304;
  const bool chunked = http11 && answer.contentLength < 0 && !bodiless;
  // An answer without a body follows the keep-alive rule (the request names
  // no keep-alive token); an HTTP/1.0 body ends with the connection.
  const std::string connectionText = http11 ? "Keep-Alive" : bodiless ? "Close" : "close";
  std::string response = "HTTP/1.1 " + std::string(answer.statusText) +
                         (answer.statusText.size() == 3 ? " " : "") + "\r\nDate: -\r\nServer: " +
                         kServerName + "\r\nConnection: " + connectionText + "\r\n" +
                         (chunked ? "Transfer-Encoding: chunked\r\n" : "") +
                         std::string(fields, static_cast<std::size_t>(fieldsSize)) + "\r\n";
  if (bodiless) return response;
  std::string_view body = output.substr(end);
  if (!chunked) {
    if (http11) body = body.substr(0, static_cast<std::size_t>(std::min<long long>(
                                          answer.contentLength, static_cast<long long>(body.size()))));
    bodyBytes = static_cast<long long>(body.size());
    return response.append(body);
  }
  // One chunk per read: the rest of the read that ended the head, then each later one.
  std::size_t offset = 0;
  for (std::size_t length : packets) {
    const std::size_t packetEnd = offset + length;
    const std::size_t from = std::max(offset, end);
    offset = packetEnd;
    if (packetEnd <= end || from == packetEnd) continue;
    response += Hex(packetEnd - from) + "\r\n";
    response.append(output.substr(from, packetEnd - from));
    response += "\r\n";
    bodyBytes += static_cast<long long>(packetEnd - from);
  }
  return response + "0\r\n\r\n";
}

// The client's bytes with the value of the first Date line as "-".
std::string WithoutDate(std::string received) {
  const std::size_t at = received.find("\r\nDate: ");
  if (at == std::string::npos) return received;
  const std::size_t end = received.find("\r\n", at + 8);
  if (end == std::string::npos) return received;
  return received.replace(at + 8, end - at - 8, "-");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A relay that gives up closes the pipe under the writing thread.
  static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipeSignalIgnored;
  if (size == 0) return 0;
  const std::size_t explicitCount = data[0] & 0x0F;
  std::size_t at = 1;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < explicitCount && at + 2 <= size; ++i, at += 2) {
    const std::size_t value = data[at] | (static_cast<std::size_t>(data[at + 1]) << 8);
    sizes.push_back(value % kReadSize + 1);
  }
  const std::string output(reinterpret_cast<const char*>(data) + at, size - at);
  std::vector<std::size_t> packets;
  std::size_t left = output.size();
  for (std::size_t length : sizes) {
    if (left == 0) break;
    packets.push_back(std::min(length, left));
    left -= packets.back();
  }
  while (left > 0) {
    packets.push_back(std::min(kReadSize, left));
    left -= packets.back();
  }

  int fds[2];
  Require(::pipe2(fds, O_CLOEXEC | O_DIRECT) == 0, "pipe2");
  PipeEnd stdoutRead;
  stdoutRead.Adopt(fds[0]);
  ChildProcess child;
  Connection connection;
  Socket client;
  Require(CreateSocketPair(connection.socket, client), "CreateSocketPair");
  connection.request.methodName = "GET";
  connection.request.method = kMethodGet;
  const bool http11 = (data[0] & 0x10) == 0;
  connection.request.version = http11 ? MakeVersion(1, 1) : MakeVersion(1, 0);

  std::thread program([&] {
    std::size_t offset = 0;
    for (std::size_t length : packets) {
      if (::write(fds[1], output.data() + offset, length) != static_cast<long>(length)) break;
      offset += length;
    }
    ::close(fds[1]);
  });
  std::string received;
  std::thread reader([&] {
    char buffer[8192];
    for (;;) {
      const long got = client.Receive(buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });

  const int result = RelayCgiOutput(connection, stdoutRead, child);
  stdoutRead.Close();  // a relay that gave up early lets the writer end
  connection.socket.ShutdownSend();
  program.join();
  reader.join();

  long long bodyBytes = 0;
  int status = 0;
  const std::string expected = Model(output, packets, http11, bodyBytes, status);
  Require(result == (expected.empty() ? -1 : 1), "relay result");
  Require(WithoutDate(received) == expected, "client bytes differ from the model");
  Require(connection.request.status == status, "logged status");
  Require(connection.request.bytesSent == bodyBytes, "bytesSent");
  return 0;
}

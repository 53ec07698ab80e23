// A CGI program's output, in fuzzer-chosen reads, through RelayCgiOutput;
// what the client receives is compared with a plain model of the relay.
// Input: byte 0 (low 4 bits) counts the explicit read sizes that follow as
// 16-bit values; the rest is the program's output, written in those sizes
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

namespace {

using namespace halbek;

constexpr std::size_t kReadSize = 2047;  // the relay's read size
constexpr std::size_t kHeadSize = 2048;  // the program's head must end within this

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// The code a status text starts with (three digits 100-599, alone or before a
// blank), or 0.
int StatusCode(const std::string& text) {
  if (text.size() < 3 || (text.size() > 3 && text[3] != ' ')) return 0;
  for (int i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
  }
  const int code = std::atoi(text.substr(0, 3).c_str());
  return code >= 100 && code <= 599 ? code : 0;
}

// The relay as described: the head is collected over the reads (each read up
// to its first NUL, at most kHeadSize bytes); once complete, our status line
// and headers, the head and everything after it go to the client. Without a
// complete head, or with a status that has no valid code, nothing is sent
// and the status is 500.
std::string Model(std::string_view output, const std::vector<std::size_t>& packets,
                  long long& bodyBytes, int& status) {
  std::string head;
  std::string body;
  bool complete = false;
  std::size_t offset = 0;
  for (std::size_t length : packets) {
    const std::string_view packet = output.substr(offset, length);
    offset += length;
    if (complete) {
      body.append(packet);
      continue;
    }
    std::size_t i = 0;
    while (i < packet.size() && packet[i] != '\0' && head.size() < kHeadSize) {
      head.push_back(packet[i++]);
      const std::size_t p = head.size() - 1;
      if (head[p] == '\n' && p > 4 &&
          (head[p - 1] == '\n' || (head[p - 1] == '\r' && head[p - 2] == '\n' && head[p - 3] == '\r'))) {
        complete = true;
        break;
      }
    }
    if (complete) body.append(packet.substr(i));
  }
  bodyBytes = 0;
  status = 500;
  if (!complete) return {};
  std::string statusText = "200 OK";
  if (const std::size_t at = head.find("Status: "); at != std::string::npos) {
    statusText = head.substr(at + 8);
    statusText = statusText.substr(0, std::min(statusText.find_first_of("\r\n"), std::size_t{63}));
  } else if (head.find("Location: ") != std::string::npos) {
    statusText = "302 Found";
  }
  if (StatusCode(statusText) == 0) return {};
  status = StatusCode(statusText);
  bodyBytes = static_cast<long long>(body.size());
  return "HTTP/1.1 " + statusText + "\r\nServer: " + kServerName + "\r\nConnection: close\r\n" + head + body;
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
  const std::string expected = Model(output, packets, bodyBytes, status);
  Require(result == (expected.empty() ? -1 : 1), "relay result");
  Require(received == expected, "client bytes differ from the model");
  Require(connection.request.status == status, "logged status");
  Require(connection.request.bytesSent == bodyBytes, "bytesSent");
  return 0;
}

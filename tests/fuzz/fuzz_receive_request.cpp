// Bytes arriving in fuzzer-chosen packets through ReceiveRequest, compared
// with a plain model of the end-of-head rule, then through ParseRequest.
// Input: byte 0 (low 4 bits) counts the explicit packet sizes that follow as
// 16-bit values; the rest is the payload, sent in those sizes and then in
// receive-sized packets, after which the client closes.
// The connection's socket is turned into a packet socket so that every
// receive returns exactly one packet.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/parse.h"
#include "http/receive.h"
#include "require.h"

namespace {

using namespace halbek;

struct Expected {
  int result = 0;
  bool refused = false;
  std::size_t headLength = 0;
  std::size_t bodyLength = 0;
};

// The rule written out plainly: the head ends with a line feed at a position
// above 4 that ends an empty line (LF LF, or LF CR LF); a NUL before that end
// refuses the head, and so does a head that reaches the limit, ended or not.
Expected Model(std::string_view payload, const std::vector<std::size_t>& packets) {
  std::size_t total = 0;
  for (std::size_t length : packets) {
    for (std::size_t i = 0; i < length; ++i) {
      const std::size_t p = total + i;
      if (payload[p] == '\0') return {1, true, 0, 0};
      if (payload[p] != '\n' || p <= 4) continue;
      if (payload[p - 1] == '\n' || (payload[p - 1] == '\r' && payload[p - 2] == '\n')) {
        if (p + 1 >= kMaxHeadBytes) return {1, true, 0, 0};
        return {1, false, p + 1, total + length - p - 1};
      }
    }
    total += length;
    if (total >= kMaxHeadBytes) return {1, true, 0, 0};
  }
  return {};
}

// Replaces the stream socket inside connection.socket with the receiving end
// of a packet socket pair; returns the sending end.
int MakePacketConnection(Connection& connection) {
  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const int lowest = ::dup(fds[0]);  // the descriptor the next pair's first end gets
  ::close(lowest);
  Socket client;
  Require(CreateSocketPair(connection.socket, client), "CreateSocketPair");
  Require(client.SendAll("x", 1) == 1, "probe send");
  char probe = 0;
  Require(::recv(lowest, &probe, 1, MSG_DONTWAIT) == 1 && probe == 'x', "probe descriptor");
  Require(::dup3(fds[0], lowest, O_CLOEXEC) == lowest, "dup3");
  ::close(fds[0]);
  return fds[1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t explicitCount = data[0] & 0x0F;
  std::size_t at = 1;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < explicitCount && at + 2 <= size; ++i, at += 2) {
    const std::size_t value = data[at] | (static_cast<std::size_t>(data[at + 1]) << 8);
    sizes.push_back(value % kReceiveChunk + 1);
  }
  const std::string payload(reinterpret_cast<const char*>(data) + at, size - at);
  std::vector<std::size_t> packets;
  std::size_t left = payload.size();
  for (std::size_t length : sizes) {
    if (left == 0) break;
    packets.push_back(std::min(length, left));
    left -= packets.back();
  }
  while (left > 0) {
    packets.push_back(std::min(kReceiveChunk, left));
    left -= packets.back();
  }

  Connection connection;
  const int sender = MakePacketConnection(connection);
  std::thread client([&] {
    std::size_t offset = 0;
    for (std::size_t length : packets) {
      const long sent = ::send(sender, payload.data() + offset, length, MSG_NOSIGNAL);
      if (sent != static_cast<long>(length)) break;
      offset += length;
    }
    ::shutdown(sender, SHUT_WR);
  });

  std::string head;
  const int result = ReceiveRequest(connection, head);
  connection.socket.ShutdownBoth();  // frees a client still sending
  client.join();
  ::close(sender);

  const Expected expected = Model(payload, packets);
  Require(result == expected.result, "result differs from the model");
  if (result != 1) {
    Require(head.empty(), "head kept on failure");
    return 0;
  }
  if (expected.refused) {
    Require(head.empty() && connection.request.status == 400 && connection.requestsLeft == 1,
            "refused head");
    Require(ParseRequest(head.data(), connection) == -1, "refused head parsed");
    Require(connection.request.version == MakeVersion(1, 1), "refused head answered without head");
    return 0;
  }
  Require(connection.request.status == 0, "status on an accepted head");
  Require(head.size() == expected.headLength, "head length");
  Require(connection.body.size() == expected.bodyLength, "body length");
  Require(std::string_view(payload).substr(0, head.size()) == head, "head bytes");
  Require(std::string_view(payload).substr(head.size(), connection.body.size()) == connection.body,
          "body bytes");
  Require(connection.request.bodyReceived == static_cast<long long>(connection.body.size()),
          "bodyReceived");
  Require(head.c_str()[head.size()] == '\0', "head NUL");

  const int parsed = ParseRequest(head.data(), connection);
  Require(parsed == 1 || parsed == -1, "parse result");
  if (parsed == 1) {
    Require(connection.request.bodyReceived <= connection.request.contentLength, "body beyond length");
    Require(connection.body.size() == static_cast<std::size_t>(connection.request.bodyReceived),
            "body cut");
    // What followed the announced body is the start of the next request.
    const std::string_view withHead = std::string_view(payload).substr(head.size(), expected.bodyLength);
    Require(withHead.ends_with(connection.pending), "pending bytes");
  }
  return 0;
}

#include "http/receive.h"

#include <new>

namespace halbek {

namespace {

// The end of the head is a line feed at position > 4 preceded by CR LF CR, or
// by a line feed. Examines head[from..end) and stops at its first NUL.
// Returns the position of that line feed, or npos.
std::size_t FindHeadEnd(const std::string& head, std::size_t from) {
  const char* text = head.data();
  for (std::size_t p = from; p < head.size() && text[p] != '\0'; ++p) {
    if (text[p] != '\n' || p <= 4) continue;
    if (text[p - 1] == '\n') return p;
    if (text[p - 1] == '\r' && text[p - 2] == '\n' && text[p - 3] == '\r') return p;
  }
  return std::string::npos;
}

}  // namespace

int ReceiveRequest(Connection& connection, std::string& head) {
  head.clear();
  char chunk[kReceiveChunk + 1];
  try {
    for (;;) {
      long received = connection.socket.Receive(chunk, kReceiveChunk);
      if (received <= 0) {
        head.clear();
        return 0;
      }
      std::size_t count = static_cast<std::size_t>(received);
      std::size_t chunkStart = head.size();
      // Tested before the chunk is kept: head and what came with it stay under the limit.
      if (chunkStart + count >= kMaxHeadBytes) {
        head.clear();
        return 0;
      }
      head.append(chunk, count);
      std::size_t end = FindHeadEnd(head, chunkStart);
      if (end == std::string::npos) continue;
      std::size_t headLength = end + 1;
      if (headLength < head.size()) {
        connection.body.assign(head, headLength, std::string::npos);
        connection.request.bodyReceived = static_cast<long long>(connection.body.size());
        connection.request.hasBody = true;
        head.resize(headLength);
      }
      return 1;
    }
  } catch (const std::bad_alloc&) {
    head.clear();
    connection.body.clear();
    connection.request.bodyReceived = 0;
    connection.request.hasBody = false;
    return 0;
  }
}

}  // namespace halbek

#include "http/receive.h"

#include <algorithm>
#include <chrono>
#include <new>

namespace halbek {

namespace {

constexpr std::size_t kNotFound = std::string::npos;

// The end of the head is a line feed at position > 4 that ends an empty line:
// preceded by a line feed, or by CR and a line feed. Examines head[from..end).
// Returns the position of that line feed, or npos; nulAt receives the position
// of the first NUL byte before the end, or npos.
std::size_t FindHeadEnd(const std::string& head, std::size_t from, std::size_t& nulAt) {
  const char* text = head.data();
  nulAt = kNotFound;
  for (std::size_t p = from; p < head.size(); ++p) {
    if (text[p] == '\0') {
      nulAt = p;
      return kNotFound;
    }
    if (text[p] != '\n' || p <= 4) continue;
    if (text[p - 1] == '\n') return p;
    if (text[p - 1] == '\r' && text[p - 2] == '\n') return p;
  }
  return kNotFound;
}

// A head that cannot be taken is answered with 400 and ends the connection.
int RefuseHead(Connection& connection, std::string& head) {
  head.clear();
  connection.pending.clear();
  connection.request.status = 400;
  connection.requestsLeft = 1;
  return 1;
}

// Drops the body the previous request left unread: first from the bytes
// already received, then from the socket. false when it does not arrive.
bool SkipUnreadBody(Connection& connection, char* scratch, std::size_t size) {
  long long& left = connection.skipBytes;
  const auto held = static_cast<std::size_t>(std::min<long long>(left, connection.pending.size()));
  connection.pending.erase(0, held);
  left -= static_cast<long long>(held);
  while (left > 0) {
    const long got =
        connection.transport.Receive(scratch, static_cast<std::size_t>(std::min<long long>(left, size)));
    if (got <= 0) return false;
    left -= got;
  }
  return true;
}

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTimerSlack{5};

// Once the head has begun, the whole of it must arrive within Timeout: each
// further receive waits only for what is left of that time. The socket's own
// receive time-out is put back when the head is done.
class HeadDeadline {
 public:
  explicit HeadDeadline(Connection& connection) : connection_(connection) {}
  ~HeadDeadline() {
    if (started_ && restore_ >= 0) connection_.LimitReceiveWait(restore_);
  }
  HeadDeadline(const HeadDeadline&) = delete;
  HeadDeadline& operator=(const HeadDeadline&) = delete;

  // Before a receive that continues the head.
  void BeforeNextReceive() {
    const int timeoutMs = serverConfig.timeout;
    if (timeoutMs <= 0) return;
    if (!started_) {
      started_ = true;
      restore_ = connection_.receiveWaitMs;
      end_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now());
    connection_.LimitReceiveWait(left.count() > 0 ? static_cast<int>(left.count()) : 1);
  }

  // The receive time-out may end a wait a little before the time itself.
  bool Passed() const { return started_ && Clock::now() + kTimerSlack >= end_; }

 private:
  Connection& connection_;
  bool started_ = false;
  int restore_ = 0;
  Clock::time_point end_{};
};

}  // namespace

int ReceiveRequest(Connection& connection, std::string& head) {
  head.clear();
  char chunk[kReceiveChunk];
  HeadDeadline deadline(connection);
  try {
    if (!SkipUnreadBody(connection, chunk, sizeof chunk)) return 0;
    // What came after the previous request is the start of this one.
    head.swap(connection.pending);
    std::size_t scanned = 0;
    for (;;) {
      std::size_t nulAt = kNotFound;
      const std::size_t end = FindHeadEnd(head, scanned, nulAt);
      if (nulAt != kNotFound) return RefuseHead(connection, head);
      if (end != kNotFound) {
        const std::size_t headLength = end + 1;
        if (headLength >= kMaxHeadBytes) return RefuseHead(connection, head);
        if (headLength < head.size()) {
          connection.body.assign(head, headLength, std::string::npos);
          connection.request.bodyReceived = static_cast<long long>(connection.body.size());
          head.resize(headLength);
        }
        return 1;
      }
      if (head.size() >= kMaxHeadBytes) return RefuseHead(connection, head);
      scanned = head.size();
      // A head that does not arrive whole in time is refused like one too large.
      if (!head.empty()) {
        deadline.BeforeNextReceive();
        if (deadline.Passed()) return RefuseHead(connection, head);
      }
      const long received = connection.transport.Receive(chunk, kReceiveChunk);
      if (received <= 0) {
        if (received < 0 && deadline.Passed()) return RefuseHead(connection, head);
        head.clear();
        return 0;
      }
      head.append(chunk, static_cast<std::size_t>(received));
    }
  } catch (const std::bad_alloc&) {
    head.clear();
    connection.pending.clear();
    connection.body.clear();
    connection.request.bodyReceived = 0;
    return 0;
  }
}

}  // namespace halbek

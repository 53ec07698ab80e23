#include "http/receive.h"

#include <algorithm>
#include <new>

#include "platform/clock.h"
#include "platform/wait_hook.h"

namespace halbek {

namespace {

constexpr std::size_t kNotFound = std::string::npos;
// A timed wait may end a little before its time.
constexpr std::int64_t kTimerSlackMs = 5;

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

// The step's time starts at its first wait; Timeout 0 sets none.
void StartDeadline(Connection& connection, std::int64_t nowMs) {
  if (connection.deadlineMs != 0) return;
  const int timeoutMs = Config().timeout;
  connection.deadlineMs = timeoutMs > 0 ? nowMs + timeoutMs : kNoDeadline;
}

bool DeadlinePassed(const Connection& connection, std::int64_t nowMs) {
  return connection.deadlineMs != 0 && nowMs + kTimerSlackMs >= connection.deadlineMs;
}

// The next head starts afresh: nothing scanned, no time running.
void EndHeadStep(Connection& connection) {
  connection.headScanned = 0;
  connection.deadlineMs = 0;
}

// A head that cannot be taken is answered with 400 and ends the connection.
int RefuseHead(Connection& connection, std::string& head) {
  head.clear();
  connection.pending.clear();
  EndHeadStep(connection);
  connection.request.status = 400;
  connection.requestsLeft = 1;
  return 1;
}

// Drops the body the previous request left unread: first from the bytes
// already received, then from what the socket holds. 1 when it is dropped,
// kReceiveWait when more must come, 0 when it does not come (in time).
int SkipUnreadBody(Connection& connection, char* scratch, std::size_t size, std::int64_t nowMs) {
  long long& left = connection.skipBytes;
  const auto held = static_cast<std::size_t>(std::min<long long>(left, connection.pending.size()));
  connection.pending.erase(0, held);
  left -= static_cast<long long>(held);
  while (left > 0) {
    const long got = connection.ReadSome(scratch, static_cast<std::size_t>(std::min<long long>(left, size)));
    if (got == kWouldBlock) {
      if (DeadlinePassed(connection, nowMs)) return 0;
      StartDeadline(connection, nowMs);
      return kReceiveWait;  // ReadSome noted what it waits for
    }
    if (got <= 0) return 0;
    left -= got;
  }
  EndHeadStep(connection);  // the head's own time starts with its first byte
  return 1;
}

// Without memory, what was received is lost and the connection ends.
int DropOnNoMemory(Connection& connection, std::string& head) {
  head.clear();
  connection.pending.clear();
  connection.body.clear();
  connection.request.bodyReceived = 0;
  EndHeadStep(connection);
  return 0;
}

}  // namespace

int TakeRequestHead(Connection& connection, std::string& head, std::int64_t nowMs) {
  head.clear();
  char chunk[kReceiveChunk];
  try {
    if (connection.skipBytes > 0) {
      const int skipped = SkipUnreadBody(connection, chunk, sizeof chunk, nowMs);
      if (skipped != 1) return skipped;
    }
    // What came after the previous request is the start of this one.
    head.swap(connection.pending);
    for (;;) {
      std::size_t nulAt = kNotFound;
      const std::size_t end = FindHeadEnd(head, connection.headScanned, nulAt);
      if (nulAt != kNotFound) return RefuseHead(connection, head);
      if (end != kNotFound) {
        const std::size_t headLength = end + 1;
        if (headLength >= kMaxHeadBytes) return RefuseHead(connection, head);
        if (headLength < head.size()) {
          connection.body.assign(head, headLength, std::string::npos);
          connection.request.bodyReceived = static_cast<long long>(connection.body.size());
          head.resize(headLength);
        }
        EndHeadStep(connection);
        return 1;
      }
      if (head.size() >= kMaxHeadBytes) return RefuseHead(connection, head);
      connection.headScanned = head.size();
      const long received = connection.ReadSome(chunk, kReceiveChunk);
      if (received == kWouldBlock) {
        if (!head.empty()) {
          // A head that does not arrive whole in time is refused like one too large.
          if (DeadlinePassed(connection, nowMs)) return RefuseHead(connection, head);
          StartDeadline(connection, nowMs);
        }
        connection.pending.swap(head);
        head.clear();
        return kReceiveWait;  // ReadSome noted what it waits for
      }
      if (received <= 0) {
        head.clear();
        EndHeadStep(connection);
        return 0;
      }
      head.append(chunk, static_cast<std::size_t>(received));
    }
  } catch (const std::bad_alloc&) {
    return DropOnNoMemory(connection, head);
  }
}

int ReceiveRequest(Connection& connection, std::string& head) {
  for (;;) {
    const std::int64_t now = MonotonicMs();
    const int result = TakeRequestHead(connection, head, now);
    if (result != kReceiveWait) return result;
    // Before the first byte the connection's own receive time-out; then what
    // is left of the step's time (the step itself tells when it has passed).
    int waitMs = connection.receiveWaitMs > 0 ? connection.receiveWaitMs : 0;
    if (connection.deadlineMs == kNoDeadline) {
      waitMs = 0;
    } else if (connection.deadlineMs != 0) {
      waitMs = static_cast<int>(std::max<std::int64_t>(connection.deadlineMs - now, 1));
    }
    const bool ready = connection.socket.WaitUntil(connection.waitFor, waitMs);
    if (PeerWaitsEnded() || (!ready && connection.deadlineMs == 0)) {
      connection.pending.clear();
      EndHeadStep(connection);
      return 0;
    }
  }
}

}  // namespace halbek

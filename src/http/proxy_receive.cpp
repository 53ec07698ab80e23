#include "http/proxy_receive.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "http/proxy_header.h"
#include "http/receive.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/wait_hook.h"

namespace halbek {
namespace {

constexpr char kNotInTime[] = "no whole PROXY header within Timeout";
// A receive's time-out may end a little before the time itself.
constexpr std::int64_t kTimerSlackMs = 5;

void ReportRefusal(const Connection& connection, std::string_view reason) {
  const bool ipv6 = connection.remoteAddress.find(':') != std::string::npos;
  ConsolePrintf("PROXY header refused, connection from %s%s%s:%u to port %u closed: %.*s\r\n", ipv6 ? "[" : "",
                connection.remoteAddress.c_str(), ipv6 ? "]" : "", connection.remotePort,
                connection.server != nullptr ? connection.server->port : 0u, static_cast<int>(reason.size()),
                reason.data());
}

bool DeadlinePassed(const Connection& connection, std::int64_t nowMs) {
  return connection.proxyHeaderEndsMs != 0 && nowMs + kTimerSlackMs >= connection.proxyHeaderEndsMs;
}

void UseHeader(Connection& connection, const ProxyHeader& header) {
  connection.pending.erase(0, header.length);
  connection.proxyHeaderDue = false;
  if (header.family == ProxyFamily::kTcp4 || header.family == ProxyFamily::kTcp6) {
    connection.remoteAddress = header.sourceAddress;
    connection.remotePort = header.sourcePort;
  }
}

int Refuse(Connection& connection, std::string_view reason) {
  ReportRefusal(connection, reason);
  return -1;
}

}  // namespace

void ExpectProxyHeader(Connection& connection, int timeoutMs) {
  connection.proxyHeaderDue = connection.server != nullptr && connection.server->proxyProtocol;
  if (connection.proxyHeaderDue) connection.proxyHeaderEndsMs = timeoutMs > 0 ? MonotonicMs() + timeoutMs : 0;
}

int ContinueProxyHeader(Connection& connection, std::int64_t nowMs) {
  char chunk[kReceiveChunk];
  try {
    for (;;) {
      ProxyHeader header;
      const char* reason = "";
      const int parsed = ParseProxyHeader(connection.pending, header, &reason);
      if (parsed == kProxyHeaderDone) {
        UseHeader(connection, header);
        connection.deadlineMs = 0;
        return 1;
      }
      if (parsed == kProxyHeaderMalformed) return Refuse(connection, reason);
      const long got = connection.ReadSome(chunk, sizeof chunk);
      if (got == kWouldBlock) {
        // Bytes that came in time were read first.
        if (DeadlinePassed(connection, nowMs)) return Refuse(connection, kNotInTime);
        // Before its first byte the connection waits as any fresh one does.
        if (!connection.pending.empty()) {
          connection.deadlineMs = connection.proxyHeaderEndsMs != 0 ? connection.proxyHeaderEndsMs : kNoDeadline;
        }
        return kReceiveWait;  // ReadSome noted what it waits for
      }
      if (got <= 0) {
        // A peer that goes away before its first byte is no fault worth a line.
        if (connection.pending.empty()) return -1;
        return Refuse(connection, got == 0 ? "the peer closed inside the header" : "a receive failed inside the header");
      }
      connection.pending.append(chunk, static_cast<std::size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    return -1;  // ends unanswered, as a receive without memory does
  }
}

int TakeProxyHeader(Connection& connection) {
  for (;;) {
    const std::int64_t now = MonotonicMs();
    const int result = ContinueProxyHeader(connection, now);
    if (result != kReceiveWait) return result;
    const std::int64_t endsMs = connection.proxyHeaderEndsMs;
    const int waitMs = endsMs == 0 ? 0 : static_cast<int>(std::max<std::int64_t>(endsMs - now, 1));
    // A wait that ran out is judged by the next step.
    if (!connection.socket.WaitUntil(connection.waitFor, waitMs) && PeerWaitsEnded()) return -1;
  }
}

void ReportMissingProxyHeader(const Connection& connection) { ReportRefusal(connection, kNotInTime); }

}  // namespace halbek

#include "http/proxy_receive.h"

#include <new>
#include <string_view>

#include "http/proxy_header.h"
#include "http/receive.h"
#include "platform/clock.h"
#include "platform/console.h"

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

bool DeadlinePassed(const Connection& connection) {
  return connection.proxyHeaderEndsMs != 0 && MonotonicMs() + kTimerSlackMs >= connection.proxyHeaderEndsMs;
}

// The wait for the next piece of the header: what is left of its time.
void LimitWaitToDeadline(Connection& connection) {
  if (connection.proxyHeaderEndsMs == 0) {
    connection.LimitReceiveWait(0);
    return;
  }
  const std::int64_t left = connection.proxyHeaderEndsMs - MonotonicMs();
  connection.LimitReceiveWait(left > 0 ? static_cast<int>(left) : 1);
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

int TakeProxyHeader(Connection& connection) {
  const int restoreWaitMs = connection.receiveWaitMs;
  char chunk[kReceiveChunk];
  int result = -1;
  try {
    for (;;) {
      ProxyHeader header;
      const char* reason = "";
      const int parsed = ParseProxyHeader(connection.pending, header, &reason);
      if (parsed == kProxyHeaderDone) {
        UseHeader(connection, header);
        result = 1;
        break;
      }
      if (parsed == kProxyHeaderMalformed) {
        Refuse(connection, reason);
        break;
      }
      if (DeadlinePassed(connection)) {
        Refuse(connection, kNotInTime);
        break;
      }
      LimitWaitToDeadline(connection);
      const long got = connection.socket.Receive(chunk, sizeof chunk);
      if (got <= 0) {
        // A peer that goes away before its first byte is no fault worth a line.
        if (got < 0 && DeadlinePassed(connection)) {
          Refuse(connection, kNotInTime);
        } else if (!connection.pending.empty()) {
          Refuse(connection, got == 0 ? "the peer closed inside the header" : "a receive failed inside the header");
        }
        break;
      }
      connection.pending.append(chunk, static_cast<std::size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    result = -1;  // ends unanswered, as a receive without memory does
  }
  if (restoreWaitMs >= 0) connection.LimitReceiveWait(restoreWaitMs);
  return result;
}

void ReportMissingProxyHeader(const Connection& connection) { ReportRefusal(connection, kNotInTime); }

}  // namespace halbek

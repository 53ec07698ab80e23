// Taking the PROXY protocol header off a connection to a block that expects
// one, before its first request.
#pragma once

#include <cstdint>

#include "http/connection.h"

namespace halbek {

// Marks a fresh connection as one that must begin with a PROXY protocol
// header when its block says so (ProxyProtocol On): the header must then be
// whole within timeoutMs from now (0: no limit).
void ExpectProxyHeader(Connection& connection, int timeoutMs);

// Takes the header from the bytes pending and those the socket holds, never
// waiting. 1 when it is taken: a TCP header's source is now remoteAddress and
// remotePort (any other keeps the peer's own), and the bytes after it stay
// pending as the start of the first request. kReceiveWait when more must come
// (waitFor set): deadlineMs is then 0 before its first byte (the caller bounds
// that wait), else the header's own deadline. -1 when the connection must end
// unanswered: the header is malformed or not whole in time (a console line
// says why, naming the peer), or the peer closed or a receive failed.
int ContinueProxyHeader(Connection& connection, std::int64_t nowMs);

// ContinueProxyHeader, waiting for the bytes within the header's time: 1 or
// -1 as above.
int TakeProxyHeader(Connection& connection);

// The console line for a connection whose header did not come in time while
// it was waiting without a worker.
void ReportMissingProxyHeader(const Connection& connection);

}  // namespace halbek

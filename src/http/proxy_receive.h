// Taking the PROXY protocol header off a connection to a block that expects
// one, before its first request.
#pragma once

#include "http/connection.h"

namespace halbek {

// Marks a fresh connection as one that must begin with a PROXY protocol
// header when its block says so (ProxyProtocol On): the header must then be
// whole within timeoutMs from now (0: no limit).
void ExpectProxyHeader(Connection& connection, int timeoutMs);

// Takes the header from the bytes pending and, while it is incomplete, from
// the socket, each wait bounded by what is left of its time. 1 when it is
// taken: a TCP header's source is now remoteAddress and remotePort (any other
// keeps the peer's own), and the bytes after it stay pending as the start of
// the first request. -1 when the connection must end unanswered: the header
// is malformed or not whole in time (a console line says why, naming the
// peer), or the peer closed or a receive failed.
int TakeProxyHeader(Connection& connection);

// The console line for a connection whose header did not come in time while
// it was waiting without a worker.
void ReportMissingProxyHeader(const Connection& connection);

}  // namespace halbek

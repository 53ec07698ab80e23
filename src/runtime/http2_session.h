// A connection that speaks HTTP/2: one session over the connection, driven
// by the worker that holds it, and a stream per request. Each stream's
// request fills a request record of its own, as a request on HTTP/1.1 does,
// and runs through the same handlers; their answer is framed by the session.
#pragma once

#include <string_view>

#include "http/connection.h"
#include "runtime/pool.h"

namespace halbek {

// The client's preface, with which every HTTP/2 connection begins; on a
// cleartext block it is how a client that knows the server speaks HTTP/2 says so.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The part of it that reads as a request head.
inline constexpr std::string_view kHttp2PrefaceHead = "PRI * HTTP/2.0\r\n\r\n";

// Makes the connection speak HTTP/2 (phase kHttp2), with the server's
// settings queued; received (what the client sent already, from its preface
// on when it has one) is taken first. false when no session could be made.
bool BeginHttp2(Connection& connection, std::string_view received);

// One step of the session: what waits goes out, the client's frames are
// taken, whole requests are answered, and the frames that follow go out, as
// far as that goes without waiting.
Step RunHttp2(Connection& connection);

// The connection ends without its session finishing (the stop): what waits
// unsent is dropped.
void DropHttp2(Connection& connection);

}  // namespace halbek

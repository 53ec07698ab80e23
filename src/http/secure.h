// What a connection does about TLS: the session's start and handshake on a
// block that speaks it, the answer to a plain request there, and the
// redirect of a block that sends its clients to HTTPS.
#pragma once

#include "http/connection.h"

namespace halbek {

// Starts TLS on a fresh connection of a block that speaks it (nothing to do
// on any other block). false when the connection cannot be served.
bool StartTransport(Connection& connection);

// Runs the handshake as far as it goes. 1: done (or no TLS); 0: it waits for
// the client's bytes (only with mayPark; else the step waits itself); -1: the
// connection must end (a plain HTTP request got its answer first). The whole
// handshake must end within Timeout.
int RunHandshakeStep(Connection& connection, bool mayPark);

// HTTPSRedirect: 301 to the same target over https on the block's redirect
// port. 1, or -1 when nothing could be sent.
int SendHttpsRedirect(Connection& connection);

}  // namespace halbek

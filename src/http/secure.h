// What a connection does about TLS: the session's start and handshake on a
// block that speaks it, the answer to a plain request there, and the
// redirect of a block that sends its clients to HTTPS.
#pragma once

#include "http/connection.h"

namespace halbek {

// The TLS handshake of a connection to a block that speaks TLS, run as far as
// it goes: the first call starts the session (after any PROXY header), with
// the bytes already received (connection.pending) as its first. 2: it has
// just ended; 1: nothing to do (no TLS, or it ended before); 0: it waits for
// the client, to read or to send as waitFor says (only with mayPark; else the
// step waits itself); -1: the
// connection must end (a plain HTTP request got its answer first). The whole
// handshake must end within Timeout.
int RunHandshakeStep(Connection& connection, bool mayPark);

// HTTPSRedirect: 301 to the same target over https on the block's redirect
// port. 1, or -1 when nothing could be sent.
int SendHttpsRedirect(Connection& connection);

}  // namespace halbek

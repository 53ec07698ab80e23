// POST requests: the handler is settled from the head, the body is received
// without holding a worker (it waits in the poller like a head), and then
// the program runs with the whole body as its standard input.
#pragma once

#include <cstdint>

#include "http/connection.h"

namespace halbek {

// The longest body a program is given; a longer one is refused (413).
inline constexpr std::uint64_t kMaxPostBody = 256ULL * 1024 * 1024;
// A body up to this size is kept in memory while it arrives; past it, it
// goes on in an unnamed temporary file.
inline constexpr std::size_t kPostBodyInMemory = 64 * 1024;
// A body up to this size goes to the program through its input pipe: an
// empty pipe holds at least one page on every system, so the write never
// waits. A larger one is handed over as the temporary file itself.
inline constexpr std::size_t kPostBodyThroughPipe = 4096;
static_assert(kPostBodyThroughPipe <= kPostBodyInMemory);

// Settles the program for a POST from its head. 1 when its body is to be
// received next (connection.postBody holds what that needs; an HTTP/1.1
// client that expects it is told "100 Continue"); -1 with status set when
// no program takes it (405, 404, 302 and the like): the body is left unread,
// so the connection then ends unless the whole body came with the head.
int BeginPost(Connection& connection);

// Takes what has come of the body, never waiting: a sized body up to its
// length, a chunked one decoded up to its last chunk. The client must send
// kMinBytesPerTimeout in every Timeout. 1 when the body is whole, or when a
// sized one stopped short (the program then gets what came, and the
// connection ends); kReceiveWait when more must come (waitFor and deadlineMs
// set); -1 with status 400 (not chunked, or a chunked body that stopped),
// 413 (past kMaxPostBody) or 500 (no temporary file), the connection then
// ending.
int ContinuePostBody(Connection& connection, std::int64_t nowMs);

// Runs the program with the body received: RunCgi's result.
int FinishPost(Connection& connection);

// The three steps, the worker waiting for the body's bytes (a server
// without a poller).
int HandlePost(Connection& connection);

}  // namespace halbek

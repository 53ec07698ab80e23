// Reception of one request head.
#pragma once

#include <cstddef>
#include <string>

#include "http/connection.h"

namespace halbek {

// The head must stay under this many bytes.
inline constexpr std::size_t kMaxHeadBytes = 30000;
// One receive takes at most this many bytes.
inline constexpr std::size_t kReceiveChunk = 4095;
// The body of a request that does not take it (any method but POST) is read
// and dropped up to this size; a larger one ends the connection after the
// response instead.
inline constexpr long long kMaxDiscardedBody = 64 * 1024;

// Receives one request head into head (request line and header lines up to and
// including the line feed that ends the blank line; NUL-terminated), starting
// with the bytes left over from the previous request, once the body the
// previous request left unread (skipBytes) has been dropped. Bytes after the head land
// in connection.body (ParseRequest keeps those beyond the announced body for
// the next request).
// The wait for the first byte is the connection's receive time-out; the whole
// head must then arrive within the configured Timeout.
// 1 when a head arrived, or when the head is refused and must be answered: a
// head of kMaxHeadBytes or more, one holding a NUL byte, or one that did not
// arrive whole in time; then head is empty, status is 400 and the connection
// closes after the answer.
// 0 when the peer closed, a receive failed or timed out, or memory ran out.
int ReceiveRequest(Connection& connection, std::string& head);

}  // namespace halbek

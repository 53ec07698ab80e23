// Reception of one request head.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What a step returns when it cannot go on before its peer: the connection
// has recorded what it waits for (waitFor) and until when (deadlineMs).
inline constexpr int kReceiveWait = 2;

// Takes the next request head into head (request line and header lines up to
// and including the line feed that ends the blank line; NUL-terminated) as
// far as its bytes have arrived, never waiting: first the body the previous
// request left unread (skipBytes) is dropped, then the head is built from the
// bytes left over from the previous request and those received. Bytes after
// the head land in connection.body (ParseRequest keeps those beyond the
// announced body for the next request).
// kReceiveWait when more bytes must come first: the part of the head that
// came is kept in connection.pending. deadlineMs is then 0 while no byte of
// the request has come (the caller bounds that wait); once the head has
// begun, the whole of it must arrive within the configured Timeout, and a
// body being dropped within Timeout of its first wait.
// 1 when a head arrived, or when the head is refused and must be answered: a
// head of kMaxHeadBytes or more, one holding a NUL byte, or one that did not
// arrive whole in time; then head is empty, status is 400 and the connection
// closes after the answer.
// 0 when the peer closed, a receive failed, the dropped body did not come in
// time, or memory ran out.
int TakeRequestHead(Connection& connection, std::string& head, std::int64_t nowMs);

// TakeRequestHead, waiting for the bytes: up to the connection's receive
// time-out for the first byte, then as above. Returns 1 or 0 as above.
int ReceiveRequest(Connection& connection, std::string& head);

}  // namespace halbek

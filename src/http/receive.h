// Reception of one request head.
#pragma once

#include <cstddef>
#include <string>

#include "http/connection.h"

namespace halbek {

// The head and whatever came with it must stay under this many bytes.
inline constexpr std::size_t kMaxHeadBytes = 30000;
// One receive takes at most this many bytes.
inline constexpr std::size_t kReceiveChunk = 4095;

// Receives one request head into head (request line and header lines up to and
// including the line feed that ends the blank line; NUL-terminated). Bytes
// after the head land in connection.body. 1 when a head arrived; 0 when the
// peer closed, a receive failed or timed out, or the head grew too large.
int ReceiveRequest(Connection& connection, std::string& head);

}  // namespace halbek

// Request line and header parsing, in place.
#pragma once

#include <cstddef>

#include "http/connection.h"

namespace halbek {

inline constexpr std::size_t kMaxMethodLength = 31;
inline constexpr std::size_t kMaxRequestTarget = 2048;
inline constexpr std::size_t kMaxQueryString = 2048;
inline constexpr std::size_t kMaxProtocolLength = 16;

// Parses the head text (modified in place). 1 when the request line and every
// header line were accepted; -1 with status 400 (or 500) otherwise. On 1 the
// body holds at most contentLength bytes; bytes beyond it are dropped and the
// connection is made to close after the response.
int ParseRequest(char* head, Connection& connection);
int ParseRequestLine(char* line, Connection& connection);
int ParseHeaderLine(char* line, Connection& connection);

}  // namespace halbek

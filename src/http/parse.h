// Request line and header parsing, in place.
#pragma once

#include <cstddef>

#include "http/connection.h"

namespace halbek {

inline constexpr std::size_t kMaxMethodLength = 31;
inline constexpr std::size_t kMaxRequestTarget = 2048;
inline constexpr std::size_t kMaxQueryString = 2048;
inline constexpr std::size_t kMaxProtocolLength = 16;
// A longer "Content-Length:" number is refused rather than risk overflow.
inline constexpr std::size_t kMaxContentLengthDigits = 18;

// Parses the head text (modified in place). 1 when the request line and every
// header line were accepted; -1 with status 400 (500 without memory, 501 for a
// transfer coding other than chunked) otherwise, and the connection then closes after the answer: a
// refused head leaves the end of the request unknown. A request already
// refused at reception (status set) fails at once.
// On 1, body holds at most contentLength bytes; the bytes beyond it are kept
// in pending, the start of the next request. A chunked POST keeps every byte
// that came with the head in body: its end is found as it is read.
int ParseRequest(char* head, Connection& connection);
// One line without its line end.
int ParseRequestLine(char* line, Connection& connection);
int ParseHeaderLine(char* line, Connection& connection);

}  // namespace halbek

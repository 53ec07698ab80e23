// The access log: one line per request.
#pragma once

#include <cstddef>

#include "http/connection.h"
#include "platform/clock.h"

namespace halbek {

// A line holds at most this many characters, its line end included.
inline constexpr std::size_t kMaxLogLine = 1023;

// Formats the line for connection at time into line (kMaxLogLine + 1 bytes).
// Returns its length.
std::size_t FormatAccessLogLine(const Connection& connection, const CalendarTime& time, char* line);
// Writes the line to the log of the connection's server block.
void WriteAccessLog(const Connection& connection);

}  // namespace halbek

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
// Writes the line to the log of the connection's server block; the worker
// may hold it back for a moment, to write several lines at once.
void WriteAccessLog(const Connection& connection);
// Writes the lines this thread holds back. Every worker calls it before it
// waits for anything and before it ends.
void FlushAccessLog();
// Whether this thread holds lines back.
bool HoldsAccessLogLines();

}  // namespace halbek

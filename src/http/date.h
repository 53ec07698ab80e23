// Date texts for Date and Last-Modified headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/clock.h"
#include "platform/file.h"

namespace halbek {

inline constexpr std::size_t kDateTextSize = 64;

// "Jan" .. "Dec" for month 1 .. 12.
const char* MonthAbbreviation(int month);

// The current UTC time as "Sun, 06 Dec 2026 14:41:23 GMT". Returns 1.
int FormatHttpDate(char* buffer);
// The file's last-write time (UTC) in the same form. 1, or 0 with the buffer
// untouched when the time cannot be read.
int FormatFileTime(const File& file, char* buffer);
// The date text of the given calendar fields. 1, or 0 with the buffer
// untouched when the day of the week or the month is out of range.
int FormatDateText(const CalendarTime& time, char* buffer);

// Reads an HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37
// GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994") into
// seconds since 1970 UTC. false for any other text, or a date that does not
// exist.
bool ParseHttpDate(std::string_view text, std::int64_t& seconds);

}  // namespace halbek

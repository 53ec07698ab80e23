// Date texts for Date and Last-Modified headers.
#pragma once

#include <cstddef>

#include "platform/clock.h"
#include "platform/file.h"

namespace halbek {

inline constexpr std::size_t kDateTextSize = 64;

// "Jan" .. "Dec" for month 1 .. 12.
const char* MonthAbbreviation(int month);

// The current UTC time as "Sun, 6 Dec 2026 14:41:23 GMT". Returns 1.
int FormatHttpDate(char* buffer);
// The file's last-write time (UTC) in the same form. 1, or 0 with the buffer
// untouched when the time cannot be read.
int FormatFileTime(const File& file, char* buffer);
// The date text of the given calendar fields. 1, or 0 with the buffer
// untouched when the day of the week or the month is out of range.
int FormatDateText(const CalendarTime& time, char* buffer);

}  // namespace halbek

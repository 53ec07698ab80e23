/*
 * Turns the Windows clock and Unix-style second counts into CalendarTime fields, in UTC or local
 * time. Second counts become FILETIME ticks through the tick constants, and then calendar fields
 * through SYSTEMTIME. A local result also carries the zone's offset at that instant, worked out
 * from the gap between the local fields and the UTC instant.
 */
#include "platform/clock.h"

#include "platform/win32/wide.h"

namespace halbek {

namespace {

CalendarTime FromSystemTime(const SYSTEMTIME& fields, int offsetMinutes) {
  CalendarTime time;
  time.year = fields.wYear;
  time.month = fields.wMonth;
  time.dayOfWeek = fields.wDayOfWeek;
  time.day = fields.wDay;
  time.hour = fields.wHour;
  time.minute = fields.wMinute;
  time.second = fields.wSecond;
  time.utcOffsetMinutes = offsetMinutes;
  return time;
}

std::int64_t TicksOf(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

bool FileTimeFromSeconds(std::int64_t seconds, FILETIME& time) {
  // FILETIME counts from 1601; SYSTEMTIME ends in the year 30827.
  constexpr std::int64_t kLowest = -kFileTimeOf1970 / kFileTimeTicksPerSecond;
  // Together with kLowest, this bound keeps the multiplication below far from overflowing and
  // keeps the instant one SYSTEMTIME can hold.
  constexpr std::int64_t kHighest = 910692730085LL;  // 30827-12-31 23:59:59
  if (seconds < kLowest || seconds > kHighest) return false;
  const auto ticks = static_cast<std::uint64_t>(seconds * kFileTimeTicksPerSecond + kFileTimeOf1970);
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

// Local fields of a UTC instant, with the offset the time zone had then.
bool LocalFromFileTime(const FILETIME& utc, CalendarTime& time) {
  SYSTEMTIME utcFields;
  SYSTEMTIME localFields;
  FILETIME localAsUtc;
  if (!::FileTimeToSystemTime(&utc, &utcFields) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utcFields, &localFields) ||
      !::SystemTimeToFileTime(&localFields, &localAsUtc)) {
    return false;
  }
  // The fields drop the time below a millisecond: round to the nearest minute.
  constexpr std::int64_t kMinute = 60 * kFileTimeTicksPerSecond;
  // Reads the local fields back as if they were UTC, so the gap between the two tick counts is the
  // zone's offset at that instant, daylight saving included.
  const std::int64_t offsetTicks = TicksOf(localAsUtc) - TicksOf(utc);
  const std::int64_t offsetMinutes =
      (offsetTicks >= 0 ? offsetTicks + kMinute / 2 : offsetTicks - kMinute / 2) / kMinute;
  time = FromSystemTime(localFields, static_cast<int>(offsetMinutes));
  return true;
}

}  // namespace

std::int64_t SecondsNow() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return SecondsFromFileTime(now);
}

CalendarTime UtcNow() {
  SYSTEMTIME fields;
  ::GetSystemTime(&fields);
  return FromSystemTime(fields, 0);
}

CalendarTime LocalNow() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  CalendarTime time;
  // When the conversion fails, the fields come from GetLocalTime with an offset of 0.
  if (LocalFromFileTime(now, time)) return time;
  SYSTEMTIME fields;
  ::GetLocalTime(&fields);
  return FromSystemTime(fields, 0);
}

bool UtcFromSeconds(std::int64_t seconds, CalendarTime& time) {
  FILETIME value;
  SYSTEMTIME fields;
  // Fails for seconds outside the range FileTimeFromSeconds accepts, or when the system cannot
  // split the ticks into fields.
  if (!FileTimeFromSeconds(seconds, value) || !::FileTimeToSystemTime(&value, &fields)) return false;
  time = FromSystemTime(fields, 0);
  return true;
}

bool LocalFromSeconds(std::int64_t seconds, CalendarTime& time) {
  FILETIME value;
  return FileTimeFromSeconds(seconds, value) && LocalFromFileTime(value, time);
}

}  // namespace halbek

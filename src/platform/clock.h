// Calendar time.
#pragma once

#include <chrono>
#include <cstdint>

namespace halbek {

struct CalendarTime {
  int year = 0;
  int month = 0;      // 1..12
  int dayOfWeek = 0;  // 0 = Sunday
  int day = 0;        // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int utcOffsetMinutes = 0;  // local time minus UTC
};

// Seconds since 1970-01-01 UTC.
std::int64_t SecondsNow();
// Milliseconds on a clock that never goes back, for waits and time bounds.
inline std::int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
CalendarTime UtcNow();
CalendarTime LocalNow();
// Calendar fields (UTC) of seconds since 1970; false when they cannot be had.
bool UtcFromSeconds(std::int64_t seconds, CalendarTime& time);
// Local calendar fields of seconds since 1970, with the offset from UTC.
bool LocalFromSeconds(std::int64_t seconds, CalendarTime& time);

}  // namespace halbek

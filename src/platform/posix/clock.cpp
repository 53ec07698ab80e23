/*
 * Reads the real-time clock and breaks whole seconds into UTC or local calendar fields with the
 * reentrant gmtime_r and localtime_r. The local variants take the zone offset from tm_gmtoff. The
 * FromSeconds forms return false, without filling time, when the value cannot be converted.
 */
#include "platform/clock.h"

#include <time.h>

namespace halbek {

namespace {

// tm counts years from 1900 and months from 0. Offset seconds are truncated to minutes, e.g. 19800
// gives 330 and -12600 gives -210.
CalendarTime FromFields(const tm& fields, long offsetSeconds) {
  CalendarTime time;
  time.year = fields.tm_year + 1900;
  time.month = fields.tm_mon + 1;
  time.dayOfWeek = fields.tm_wday;
  time.day = fields.tm_mday;
  time.hour = fields.tm_hour;
  time.minute = fields.tm_min;
  time.second = fields.tm_sec;
  time.utcOffsetMinutes = static_cast<int>(offsetSeconds / 60);
  return time;
}

}  // namespace

std::int64_t SecondsNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

CalendarTime UtcNow() {
  const auto now = static_cast<time_t>(SecondsNow());
  tm fields{};
  ::gmtime_r(&now, &fields);
  return FromFields(fields, 0);
}

CalendarTime LocalNow() {
  const auto now = static_cast<time_t>(SecondsNow());
  tm fields{};
  ::localtime_r(&now, &fields);
  return FromFields(fields, fields.tm_gmtoff);
}

bool UtcFromSeconds(std::int64_t seconds, CalendarTime& time) {
  const auto value = static_cast<time_t>(seconds);
  // Where time_t is narrower than 64 bits, a value that does not survive the round trip is refused
  // rather than wrapped.
  if (static_cast<std::int64_t>(value) != seconds) return false;
  tm fields{};
  if (::gmtime_r(&value, &fields) == nullptr) return false;
  time = FromFields(fields, 0);
  return true;
}

bool LocalFromSeconds(std::int64_t seconds, CalendarTime& time) {
  const auto value = static_cast<time_t>(seconds);
  if (static_cast<std::int64_t>(value) != seconds) return false;
  tm fields{};
  if (::localtime_r(&value, &fields) == nullptr) return false;
  time = FromFields(fields, fields.tm_gmtoff);
  return true;
}

}  // namespace halbek

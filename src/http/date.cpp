#include "http/date.h"

#include "platform/format.h"

namespace halbek {

namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

int FormatDateText(const CalendarTime& time, char* buffer) {
  if (time.dayOfWeek < 0 || time.dayOfWeek > 6 || time.month < 1 || time.month > 12) {
    return 0;
  }
  FormatText(buffer, kDateTextSize, "%s, %d %s %02d %02d:%02d:%02d GMT",
             kDayNames[time.dayOfWeek], time.day, kMonthNames[time.month - 1], time.year,
             time.hour, time.minute, time.second);
  return 1;
}

int FormatHttpDate(char* buffer) {
  FormatDateText(UtcNow(), buffer);
  return 1;
}

int FormatFileTime(const File& file, char* buffer) {
  FileAttributes attributes;
  CalendarTime time;
  if (!file.GetAttributes(attributes) || !UtcFromSeconds(attributes.lastWriteTime, time)) {
    return 0;
  }
  return FormatDateText(time, buffer);
}

}  // namespace halbek

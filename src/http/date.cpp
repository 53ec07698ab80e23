#include "http/date.h"

#include <charconv>
#include <cstring>

namespace halbek {

namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char* PutText(char* out, const char* text) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return out + length;
}

char* PutTwoDigits(char* out, int value) {
  *out++ = static_cast<char>('0' + value / 10 % 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

char* PutNumber(char* out, int value, char* end) { return std::to_chars(out, end, value).ptr; }

}  // namespace

const char* MonthAbbreviation(int month) { return kMonthNames[month - 1]; }

// "%s, %d %s %02d %02d:%02d:%02d GMT", written by hand: it is on every response.
int FormatDateText(const CalendarTime& time, char* buffer) {
  if (time.dayOfWeek < 0 || time.dayOfWeek > 6 || time.month < 1 || time.month > 12 ||
      time.day < 0 || time.year < -99999 || time.year > 999999) {
    return 0;
  }
  char* const end = buffer + kDateTextSize - 1;
  char* out = buffer;
  out = PutText(out, kDayNames[time.dayOfWeek]);
  out = PutText(out, ", ");
  out = PutNumber(out, time.day, end);
  *out++ = ' ';
  out = PutText(out, kMonthNames[time.month - 1]);
  *out++ = ' ';
  if (time.year >= 0 && time.year < 10) *out++ = '0';
  out = PutNumber(out, time.year, end);
  *out++ = ' ';
  out = PutTwoDigits(out, time.hour);
  *out++ = ':';
  out = PutTwoDigits(out, time.minute);
  *out++ = ':';
  out = PutTwoDigits(out, time.second);
  out = PutText(out, " GMT");
  *out = '\0';
  return 1;
}

int FormatHttpDate(char* buffer) {
  // The text changes once a second; each worker keeps the last one it made.
  thread_local std::int64_t cachedSecond = -1;
  thread_local char cachedText[kDateTextSize];
  const std::int64_t now = SecondsNow();
  if (now != cachedSecond) {
    CalendarTime time;
    if (!UtcFromSeconds(now, time) || FormatDateText(time, cachedText) == 0) {
      std::strcpy(cachedText, "Thu, 1 Jan 1970 00:00:00 GMT");
    }
    cachedSecond = now;
  }
  std::memcpy(buffer, cachedText, kDateTextSize);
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

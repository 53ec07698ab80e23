/*
 * Formats and parses the HTTP date texts used in Date and Last-Modified headers. Formatting writes
 * the fixed "Sun, 06 Nov 1994 08:49:37 GMT" form by hand from calendar fields, and FormatHttpDate
 * caches that text per thread for the current second. Parsing takes any of the three date forms
 * with a small cursor class, DateReader, that fails for good on the first mismatch. Fields are
 * then checked against real month lengths and turned into seconds since 1970 by day arithmetic.
 */
#include "http/date.h"

#include <charconv>
#include <cstring>
#include <string_view>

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

// Writes exactly two digits with no bounds check; a value of 100 or more keeps only its last two
// digits, so callers pass values below 100.
char* PutTwoDigits(char* out, int value) {
  *out++ = static_cast<char>('0' + value / 10 % 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

// Only used for years outside 0 to 9999; end bounds the write, and to_chars writes a leading '-'
// for a negative year.
char* PutNumber(char* out, int value, char* end) { return std::to_chars(out, end, value).ptr; }

}  // namespace

// Expects month 1 to 12; the array is indexed without a check.
const char* MonthAbbreviation(int month) { return kMonthNames[month - 1]; }

// "%s, %02d %s %04d %02d:%02d:%02d GMT", written by hand: it is on every response.
int FormatDateText(const CalendarTime& time, char* buffer) {
  // Only the fields that index the name arrays are strictly bounded; the year bounds keep the
  // widest to_chars output well inside kDateTextSize.
  if (time.dayOfWeek < 0 || time.dayOfWeek > 6 || time.month < 1 || time.month > 12 ||
      time.day < 0 || time.day > 31 || time.year < -99999 || time.year > 999999) {
    return 0;
  }
  // The last byte of the buffer is kept back for the terminating NUL.
  char* const end = buffer + kDateTextSize - 1;
  char* out = buffer;
  out = PutText(out, kDayNames[time.dayOfWeek]);
  out = PutText(out, ", ");
  out = PutTwoDigits(out, time.day);
  *out++ = ' ';
  out = PutText(out, kMonthNames[time.month - 1]);
  *out++ = ' ';
  // Four digits at least, as the date grammar has them.
  if (time.year >= 0 && time.year < 10000) {
    // 1994 becomes "19" then "94"; 7 becomes "00" then "07", giving the four digits the grammar
    // wants.
    out = PutTwoDigits(out, time.year / 100);
    out = PutTwoDigits(out, time.year % 100);
  } else {
    out = PutNumber(out, time.year, end);
  }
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

// Always returns 1: a failed conversion falls back to the epoch text rather than leaving the
// buffer unset.
int FormatHttpDate(char* buffer) {
  // The text changes once a second; each worker keeps the last one it made.
  thread_local std::int64_t cachedSecond = -1;
  thread_local char cachedText[kDateTextSize];
  const std::int64_t now = SecondsNow();
  if (now != cachedSecond) {
    CalendarTime time;
    if (!UtcFromSeconds(now, time) || FormatDateText(time, cachedText) == 0) {
      std::strcpy(cachedText, "Thu, 01 Jan 1970 00:00:00 GMT");
    }
    cachedSecond = now;
  }
  // Copies the whole buffer, including bytes past the NUL, so the caller's buffer must hold
  // kDateTextSize bytes.
  std::memcpy(buffer, cachedText, kDateTextSize);
  return 1;
}

// Returns 0 when the attributes cannot be read or the write time cannot be converted, before
// anything is written to buffer.
int FormatFileTime(const File& file, char* buffer) {
  FileAttributes attributes;
  CalendarTime time;
  if (!file.GetAttributes(attributes) || !UtcFromSeconds(attributes.lastWriteTime, time)) {
    return 0;
  }
  return FormatDateText(time, buffer);
}

namespace {

constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  // Counts the year from March, so that February, with its leap day, is the last month. For
  // 1970-01-01 the year becomes 1969, era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080.
  // Then 4 * 146097 + 135080 - 719468 gives 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads the text in front of a date piece by piece; every call consumes what
// it matched, and a mismatch leaves the reader failed for good.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && text_.empty(); }

  // A literal that does not match marks the reader failed but consumes nothing. Every later call
  // then does nothing.
  void Expect(std::string_view literal) {
    if (ok_ && text_.starts_with(literal)) {
      text_.remove_prefix(literal.size());
    } else {
      ok_ = false;
    }
  }
  // Exactly count digits.
  int Digits(int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!ok_ || text_.empty() || text_.front() < '0' || text_.front() > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (text_.front() - '0');
      text_.remove_prefix(1);
    }
    return value;
  }
  // One of names, written exactly; returns its index.
  int Name(const char* const* names, int count) {
    for (int i = 0; ok_ && i < count; ++i) {
      if (text_.starts_with(names[i])) {
        text_.remove_prefix(std::strlen(names[i]));
        return i;
      }
    }
    ok_ = false;
    return 0;
  }
  // "HH:MM:SS"
  void Time(CalendarTime& time) {
    time.hour = Digits(2);
    Expect(":");
    time.minute = Digits(2);
    Expect(":");
    time.second = Digits(2);
  }
  // Lets a caller choose between two layouts without consuming anything or failing the reader.
  bool NextIs(char c) const { return ok_ && !text_.empty() && text_.front() == c; }

 private:
  std::string_view text_;
  bool ok_ = true;
};

// A two-digit year that would lie more than 50 years ahead is taken from the
// century before.
int WidenYear(int twoDigits) {
  // With the current year 2026, "94" gives 2094. That is more than 50 years ahead, so it becomes
  // 1994, while "30" stays 2030. If the clock cannot be read, 2000 is used as the current year.
  CalendarTime now;
  const int thisYear = UtcFromSeconds(SecondsNow(), now) ? now.year : 2000;
  int year = thisYear - thisYear % 100 + twoDigits;
  if (year > thisYear + 50) year -= 100;
  return year;
}

bool Compose(const CalendarTime& time, std::int64_t& seconds) {
  // Rejects 31 April and 29 February of a non-leap year through DaysInMonth, while allowing a leap
  // second of 60.
  if (time.month < 1 || time.month > 12 || time.day < 1 ||
      time.day > DaysInMonth(time.year, time.month) || time.hour > 23 || time.minute > 59 ||
      time.second > 60) {
    return false;
  }
  seconds = DaysFromCivil(time.year, time.month, time.day) * 86400 + time.hour * 3600 +
            time.minute * 60 + time.second;
  return true;
}

}  // namespace

bool ParseHttpDate(std::string_view text, std::int64_t& seconds) {
  CalendarTime time;
  // The fourth character tells the forms apart: a comma after a three-letter day, a space in the
  // asctime form, and anything else is tried as the long day-name form.
  if (text.size() > 3 && text[3] == ',') {  // "Sun, 06 Nov 1994 08:49:37 GMT"
    DateReader in(text);
    in.Name(kDayNames, 7);
    in.Expect(", ");
    time.day = in.Digits(2);
    in.Expect(" ");
    // A failed Name returns 0, making month 1, but the reader is already failed, so AtEnd rejects
    // the text before Compose runs.
    time.month = in.Name(kMonthNames, 12) + 1;
    in.Expect(" ");
    time.year = in.Digits(4);
    in.Expect(" ");
    in.Time(time);
    in.Expect(" GMT");
    return in.AtEnd() && Compose(time, seconds);
  }
  // Here the year comes last and there is no zone text.
  if (text.size() > 3 && text[3] == ' ') {  // "Sun Nov  6 08:49:37 1994"
    DateReader in(text);
    in.Name(kDayNames, 7);
    in.Expect(" ");
    time.month = in.Name(kMonthNames, 12) + 1;
    in.Expect(" ");
    if (in.NextIs(' ')) {
      in.Expect(" ");
      time.day = in.Digits(1);
    } else {
      time.day = in.Digits(2);
    }
    in.Expect(" ");
    in.Time(time);
    in.Expect(" ");
    time.year = in.Digits(4);
    return in.AtEnd() && Compose(time, seconds);
  }
  DateReader in(text);  // "Sunday, 06-Nov-94 08:49:37 GMT"
  in.Name(kLongDayNames, 7);
  in.Expect(", ");
  time.day = in.Digits(2);
  in.Expect("-");
  time.month = in.Name(kMonthNames, 12) + 1;
  in.Expect("-");
  const int year = in.Digits(2);
  in.Expect(" ");
  in.Time(time);
  in.Expect(" GMT");
  // The two-digit year is only widened once the whole text has matched, so the clock is not read
  // for bad input.
  if (!in.AtEnd()) return false;
  time.year = WidenYear(year);
  return Compose(time, seconds);
}

}  // namespace halbek

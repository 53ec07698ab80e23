// The date parser and the validators of static files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "content/conditional.h"
#include "http/date.h"

namespace halbek {
namespace {

// Three forms are accepted, each parsed to seconds since the epoch: a comma form with a four-digit
// year, a form with the full day name and a two-digit year between dashes, and a form with a
// space-padded day and the year last. Each refused row breaks one rule of its form: letter case,
// spacing, digit counts, the ranges of day and time, or a day that does not exist in its month.
// Worked example: the second space-padded row is ten days later, so it gives kNov1994 + 10 *
// 86400.
TEST(ParseHttpDate, Forms) {
  constexpr std::int64_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct {
    int line;
    std::string text;
    bool ok;
    std::int64_t seconds;
  } cases[] = {
      {__LINE__, "Sun, 06 Nov 1994 08:49:37 GMT", true, kNov1994},
      {__LINE__, "Sunday, 06-Nov-94 08:49:37 GMT", true, kNov1994},
      {__LINE__, "Sun Nov  6 08:49:37 1994", true, kNov1994},
      {__LINE__, "Sun Nov 16 08:49:37 1994", true, kNov1994 + 10 * 86400},
      {__LINE__, "Sun, 06 Dec 2026 14:41:23 GMT", true, 1796568083},
      {__LINE__, "Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {__LINE__, "Tue, 29 Feb 2000 23:59:59 GMT", true, 951868799},
      {__LINE__, "Wed, 31 Dec 1969 23:59:59 GMT", true, -1},
      // The day name is not checked against the date.
      {__LINE__, "Mon, 06 Nov 1994 08:49:37 GMT", true, kNov1994},
      // A two-digit year more than 50 years ahead is from the century before.
      {__LINE__, "Monday, 01-Jan-90 00:00:00 GMT", true, 631152000},
      {__LINE__, "Tuesday, 01-Jan-30 00:00:00 GMT", true, 1893456000},
      // Not dates: other spellings, one-digit days, zones, dates that do not exist.
      {__LINE__, "Sun, 6 Nov 1994 08:49:37 GMT", false, 0},
      {__LINE__, "Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
      {__LINE__, "Sun, 06 Nov 1994 08:49:37 GMT ", false, 0},
      {__LINE__, "sun, 06 Nov 1994 08:49:37 GMT", false, 0},
      {__LINE__, "Sun, 06 NOV 1994 08:49:37 GMT", false, 0},
      {__LINE__, "Sun,  06 Nov 1994 08:49:37 GMT", false, 0},
      {__LINE__, "Sun, 06 Nov 94 08:49:37 GMT", false, 0},
      {__LINE__, "Sun, 31 Nov 1994 08:49:37 GMT", false, 0},
      {__LINE__, "Sun, 29 Feb 1900 08:49:37 GMT", false, 0},
      {__LINE__, "Sun, 00 Nov 1994 08:49:37 GMT", false, 0},
      {__LINE__, "Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
      {__LINE__, "Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
      {__LINE__, "Sun, 06 Nov 1994 8:49:37 GMT", false, 0},
      {__LINE__, "Sunday, 06-Nov-1994 08:49:37 GMT", false, 0},
      {__LINE__, "Sun, 06-Nov-94 08:49:37 GMT", false, 0},
      {__LINE__, "Sun Nov 6 08:49:37 1994", false, 0},
      {__LINE__, "Sun Nov  6 08:49:37 94", false, 0},
      {__LINE__, "1994-11-06T08:49:37Z", false, 0},
      {__LINE__, "", false, 0},
      {__LINE__, "Sun", false, 0},
      {__LINE__, std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 30), false, 0},
  };
  // The last row holds a NUL after an otherwise valid date in a 30-byte string, and it is refused,
  // so the parser reads the whole length it is given rather than stopping at a NUL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The preset value is compared only on success; what a failed parse leaves behind is not
    // checked.
    std::int64_t seconds = 12345;
    EXPECT_EQ(ParseHttpDate(c.text, seconds), c.ok);
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

// Each step is a week plus 3607 seconds, so the time of day and the weekday shift at every step.
// The range runs from about three years before the epoch to about 80 after, and every formatted
// date must parse back to the same second.
TEST(ParseHttpDate, ReadsBackEveryDateItWrites) {
  for (std::int64_t seconds = -86400LL * 366 * 3; seconds < 86400LL * 366 * 80;
       seconds += 86400LL * 7 + 3607) {
    CalendarTime time;
    ASSERT_TRUE(UtcFromSeconds(seconds, time));
    char text[kDateTextSize] = {};
    // FormatDateText reports success with 1.
    ASSERT_EQ(FormatDateText(time, text), 1);
    std::int64_t back = 0;
    ASSERT_TRUE(ParseHttpDate(text, back)) << text;
    ASSERT_EQ(back, seconds) << text;
  }
}

// Builds the four attributes an entity tag is made from; nanoseconds default to 0.
FileAttributes File(std::uint64_t identity, std::uint64_t size, std::int64_t time,
                    std::uint32_t nanoseconds = 0) {
  FileAttributes attributes;
  attributes.identity = identity;
  attributes.size = size;
  attributes.lastWriteTime = time;
  attributes.lastWriteNanoseconds = nanoseconds;
  return attributes;
}

// FormatEntityTag returns the tag's length in the buffer, and the string is built from that
// length.
std::string Tag(const FileAttributes& attributes) {
  char tag[kEntityTagSize];
  const std::size_t length = FormatEntityTag(attributes, tag);
  return std::string(tag, length);
}

// Worked example: identity 0x1234, size 10 as "a", write time 1796568083 as hex 6b157413, and
// nanoseconds 5 after the dot, all inside quotes. Changing any one of the four values by one must
// change the tag.
TEST(EntityTag, ChangesWithEveryPartOfTheFile) {
  const FileAttributes base = File(0x1234, 10, 1796568083, 5);
  EXPECT_EQ(Tag(base), "\"1234-a-6b157413.5\"");
  for (const FileAttributes& other :
       {File(0x1235, 10, 1796568083, 5), File(0x1234, 11, 1796568083, 5),
        File(0x1234, 10, 1796568084, 5), File(0x1234, 10, 1796568083, 6)}) {
    EXPECT_NE(Tag(other), Tag(base));
  }
  // All-ones values, with a time of -1, give the longest tag, which must still be shorter than
  // kEntityTagSize.
  const FileAttributes largest = File(~0ULL, ~0ULL, -1, ~0U);
  EXPECT_LT(Tag(largest).size(), kEntityTagSize);
}

// A tag behind an upper-case W/ still matches. Elements are split at commas, with blanks and empty
// elements skipped. A bare * matches only as the whole list. Two tags without a comma, text after
// the closing quote, or an unquoted tag spoil the whole list.
TEST(EntityTag, IfNoneMatchLists) {
  const std::string tag = "\"1-2-3.0\"";
  struct {
    int line;
    const char* list;
    bool matches;
  } cases[] = {
      {__LINE__, "\"1-2-3.0\"", true},
      {__LINE__, "W/\"1-2-3.0\"", true},  // compared weakly
      {__LINE__, "*", true},
      {__LINE__, " * ", true},
      {__LINE__, "\"x\", \"1-2-3.0\"", true},
      {__LINE__, "\"x\",\"1-2-3.0\" , W/\"y\"", true},
      {__LINE__, ",, \"1-2-3.0\",", true},
      {__LINE__, "\"x\"", false},
      {__LINE__, "\"1-2-3.0", false},
      {__LINE__, "1-2-3.0", false},
      {__LINE__, "\"1-2-3.0\" \"x\"", false},
      {__LINE__, "\"1-2-3.0\"x", false},
      {__LINE__, "w/\"1-2-3.0\"", false},
      {__LINE__, "\"x\", *", false},
      {__LINE__, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(EntityTagListMatches(c.list, tag), c.matches);
  }
}

// The file's write time is 784111777. If-Modified-Since counts as not modified when the file is no
// newer than the date: the same second or a second later gives true, a second earlier gives false,
// and a date that does not parse is ignored. When If-None-Match is present it decides alone, even
// against a date that would say otherwise.
TEST(EntityTag, ConditionalRequests) {
  const FileAttributes file = File(1, 2, 784111777);
  const std::string tag = Tag(file);
  struct {
    int line;
    const char* ifNoneMatch;
    const char* ifModifiedSince;
    bool notModified;
  } cases[] = {
      {__LINE__, nullptr, nullptr, false},
      {__LINE__, nullptr, "Sun, 06 Nov 1994 08:49:37 GMT", true},
      {__LINE__, nullptr, "Sunday, 06-Nov-94 08:49:38 GMT", true},
      {__LINE__, nullptr, "Sun Nov  6 08:49:36 1994", false},  // a second before the change
      {__LINE__, nullptr, "yesterday", false},
      {__LINE__, nullptr, "Sun, 6 Nov 1994 08:49:37 GMT", false},
      // If-None-Match decides alone.
      {__LINE__, "\"other\"", "Sun, 06 Nov 1994 08:49:37 GMT", false},
      {__LINE__, tag.c_str(), "Sun Nov  6 08:49:36 1994", true},
      {__LINE__, "*", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Request request;
    request.ifNoneMatch = c.ifNoneMatch;
    request.ifModifiedSince = c.ifModifiedSince;
    EXPECT_EQ(IsNotModified(request, file, tag), c.notModified);
  }

  // With no If-Range the range holds. Otherwise a tag must match strongly, so W/ fails, and a date
  // must equal the file's write time to the second; text that is neither fails.
  const std::string weak = "W/" + tag;
  EXPECT_TRUE(IfRangeHolds(nullptr, file, tag));
  EXPECT_TRUE(IfRangeHolds(tag.c_str(), file, tag));
  EXPECT_FALSE(IfRangeHolds(weak.c_str(), file, tag));  // a range needs a strong match
  EXPECT_FALSE(IfRangeHolds("\"other\"", file, tag));
  EXPECT_TRUE(IfRangeHolds("Sun, 06 Nov 1994 08:49:37 GMT", file, tag));
  EXPECT_FALSE(IfRangeHolds("Sun, 06 Nov 1994 08:49:38 GMT", file, tag));  // only the exact date
  EXPECT_FALSE(IfRangeHolds("garbage", file, tag));
}

}  // namespace
}  // namespace halbek

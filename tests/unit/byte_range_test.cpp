#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "content/byte_range.h"

namespace halbek {
namespace {

constexpr std::uint64_t kFiveGiB = std::uint64_t{5} << 30;

TEST(ParseByteRange, Table) {
  struct Case {
    int line;
    const char* value;
    std::uint64_t size;
    RangeAnswer answer;
    std::uint64_t first;  // of a partial answer
    std::uint64_t count;
  };
  constexpr auto kWhole = RangeAnswer::kWhole;
  constexpr auto kPartial = RangeAnswer::kPartial;
  constexpr auto kRefused = RangeAnswer::kUnsatisfiable;
  const Case cases[] = {
      // The three forms.
      {__LINE__, "bytes=0-9", 100, kPartial, 0, 10},
      {__LINE__, "bytes=10-", 100, kPartial, 10, 90},
      {__LINE__, "bytes=-10", 100, kPartial, 90, 10},
      {__LINE__, "bytes=99-99", 100, kPartial, 99, 1},
      {__LINE__, "bytes=0-", 100, kPartial, 0, 100},
      // The end is cut to the file; a suffix longer than the file is all of it.
      {__LINE__, "bytes=90-1000", 100, kPartial, 90, 10},
      {__LINE__, "bytes=-1000", 100, kPartial, 0, 100},
      {__LINE__, "bytes=0-99999999999999999999999", 100, kPartial, 0, 100},
      // Unit in any case, blanks around the range.
      {__LINE__, "Bytes=1-2", 100, kPartial, 1, 2},
      {__LINE__, " bytes= 1-2 ", 100, kPartial, 1, 2},
      // Starting at or past the end, or naming no bytes at all.
      {__LINE__, "bytes=100-", 100, kRefused, 0, 0},
      {__LINE__, "bytes=100-200", 100, kRefused, 0, 0},
      {__LINE__, "bytes=99999999999999999999999-", 100, kRefused, 0, 0},
      {__LINE__, "bytes=-0", 100, kRefused, 0, 0},
      {__LINE__, "bytes=0-", 0, kRefused, 0, 0},
      {__LINE__, "bytes=-5", 0, kWhole, 0, 0},
      // Several ranges or malformed text: the whole file.
      {__LINE__, "bytes=0-1,5-6", 100, kWhole, 0, 0},
      {__LINE__, "bytes=0-1,", 100, kWhole, 0, 0},
      {__LINE__, "bytes=5-1", 100, kWhole, 0, 0},
      {__LINE__, "bytes=-", 100, kWhole, 0, 0},
      {__LINE__, "bytes=", 100, kWhole, 0, 0},
      {__LINE__, "bytes=a-b", 100, kWhole, 0, 0},
      {__LINE__, "bytes=1", 100, kWhole, 0, 0},
      {__LINE__, "bytes=1-2x", 100, kWhole, 0, 0},
      {__LINE__, "bytes=--5", 100, kWhole, 0, 0},
      {__LINE__, "bytes=+1-2", 100, kWhole, 0, 0},
      {__LINE__, "bytes=1 -2", 100, kWhole, 0, 0},
      {__LINE__, "bytes 0-1", 100, kWhole, 0, 0},
      {__LINE__, "items=0-1", 100, kWhole, 0, 0},
      {__LINE__, "", 100, kWhole, 0, 0},
      // Offsets beyond 32 bits.
      {__LINE__, "bytes=5368709100-", kFiveGiB, kPartial, 5368709100, 20},
      {__LINE__, "bytes=-4294967297", kFiveGiB, kPartial, kFiveGiB - 4294967297, 4294967297},
      {__LINE__, "bytes=4294967296-4294967305", kFiveGiB, kPartial, 4294967296, 10},
      {__LINE__, "bytes=5368709120-", kFiveGiB, kRefused, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ByteRange range;
    ASSERT_EQ(ParseByteRange(c.value, c.size, range), c.answer) << c.value;
    if (c.answer == kPartial) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.count, c.count);
      EXPECT_LE(range.first + range.count, c.size);
    }
  }
}

}  // namespace
}  // namespace halbek

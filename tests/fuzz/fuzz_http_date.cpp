// Any text through ParseHttpDate: a date it takes is written back in the
// fixed form, which reads back as the same second.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "http/date.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halbek;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::int64_t seconds = 0;
  if (!ParseHttpDate(text, seconds)) return 0;
  Require(size == 24 || (size >= 29 && size <= 33), "length of a date form");
  CalendarTime time;
  Require(UtcFromSeconds(seconds, time), "calendar fields");
  char written[kDateTextSize] = {};
  Require(FormatDateText(time, written) == 1, "written");
  std::int64_t back = 0;
  Require(ParseHttpDate(written, back), "the fixed form reads back");
  Require(back == seconds, "the same second");
  // The fixed form with the right day name (and no leap second) is written
  // back as it came.
  if (size == 29 && text[3] == ',' && std::string_view(written, 3) == text.substr(0, 3) &&
      text.substr(23, 2) != "60") {
    Require(text == written, "the fixed form is written as it was read");
  }
  return 0;
}

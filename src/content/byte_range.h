// The Range header of a static file request: one byte range, or none.
#pragma once

#include <cstdint>
#include <string_view>

namespace halbek {

struct ByteRange {
  std::uint64_t first = 0;  // offset of the first byte sent
  std::uint64_t count = 0;  // bytes sent, at least 1 for a partial answer
};

enum class RangeAnswer {
  kWhole,          // no usable range: the whole file with 200
  kPartial,        // range holds the part to send with 206
  kUnsatisfiable,  // the range starts past the end: 416
};

// Reads a Range value ("bytes=first-last", "bytes=first-" or "bytes=-suffix")
// against a file of size bytes. Several ranges and any text that is not well
// formed give kWhole.
RangeAnswer ParseByteRange(std::string_view value, std::uint64_t size, ByteRange& range);

}  // namespace halbek

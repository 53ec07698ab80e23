#include "content/byte_range.h"

#include <limits>

#include "config/ascii.h"

namespace halbek {
namespace {

constexpr std::uint64_t kNoNumber = std::numeric_limits<std::uint64_t>::max();

// Decimal digits, saturating: a position too large to hold still lies past
// any file's end. Takes the digits off the front of text; false without any.
bool TakeNumber(std::string_view& text, std::uint64_t& number) {
  std::size_t used = 0;
  number = 0;
  for (; used < text.size() && text[used] >= '0' && text[used] <= '9'; ++used) {
    const unsigned digit = static_cast<unsigned>(text[used] - '0');
    number = number > (kNoNumber - digit) / 10 ? kNoNumber : number * 10 + digit;
  }
  text.remove_prefix(used);
  return used != 0;
}

}  // namespace

RangeAnswer ParseByteRange(std::string_view value, std::uint64_t size, ByteRange& range) {
  constexpr std::string_view kUnit = "bytes=";
  value = TrimBlanks(value);
  if (value.size() < kUnit.size() || !EqualsIgnoreCase(value.substr(0, kUnit.size()), kUnit)) {
    return RangeAnswer::kWhole;
  }
  std::string_view rest = TrimBlanks(value.substr(kUnit.size()));

  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    std::uint64_t suffix = 0;
    if (!TakeNumber(rest, suffix) || !rest.empty()) return RangeAnswer::kWhole;
    if (suffix == 0) return RangeAnswer::kUnsatisfiable;
    // An empty file has no last bytes to name; it goes out whole (and empty).
    if (size == 0) return RangeAnswer::kWhole;
    range.count = suffix < size ? suffix : size;
    range.first = size - range.count;
    return RangeAnswer::kPartial;
  }

  std::uint64_t first = 0;
  if (!TakeNumber(rest, first) || rest.empty() || rest.front() != '-') return RangeAnswer::kWhole;
  rest.remove_prefix(1);
  std::uint64_t last = kNoNumber;
  if (!rest.empty() && (!TakeNumber(rest, last) || !rest.empty())) return RangeAnswer::kWhole;
  if (last < first) return RangeAnswer::kWhole;
  if (first >= size) return RangeAnswer::kUnsatisfiable;
  if (last >= size) last = size - 1;
  range.first = first;
  range.count = last - first + 1;
  return RangeAnswer::kPartial;
}

}  // namespace halbek

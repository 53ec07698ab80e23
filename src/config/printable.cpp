/*
 * Makes text safe to show on a terminal in one pass: printable ASCII and whole valid UTF-8
 * sequences of printable characters are copied, and every other byte becomes \xHH. When a sequence
 * fails, only its lead byte is escaped and the scan resumes at the next byte, so its continuation
 * bytes are then escaped one by one.
 */
#include "config/printable.h"

#include <cstddef>
#include <cstdint>

namespace halbek {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendEscaped(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

// Length of the valid UTF-8 sequence of a printable character at text[at];
// 0 when there is none (a stray byte, an over-long form, a surrogate, a C1
// control).
std::size_t PrintableSequenceLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length;
  std::uint32_t codePoint;
  // 0xC0 and 0xC1 are left out because they could only begin an over-long two-byte form.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // Two-byte forms need no test here, since a lead of at least 0xC2 gives a value of at least
  // 0x80. For example, E0 80 80 decodes to 0, which is over-long.
  const bool overLong = (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  const bool c1Control = codePoint >= 0x80 && codePoint <= 0x9F;
  if (overLong || surrogate || c1Control || codePoint > 0x10FFFF) return 0;
  return length;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++at;
    } else if (const std::size_t length = byte >= 0x80 ? PrintableSequenceLength(text, at) : 0) {
      out.append(text.substr(at, length));
      at += length;
    } else {
      AppendEscaped(out, byte);
      ++at;
    }
  }
  return out;
}

}  // namespace halbek

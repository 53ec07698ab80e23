// Arbitrary lines through the configuration line splitter, into buffers of
// exactly the agreed size so that any write past them is caught.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/parser.h"
#include "require.h"

namespace {

using namespace halbek;

// Space, tab and CR count as blanks the splitter must strip from the ends of the name and the
// value.
bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The string keeps a NUL after its bytes, so the splitter always gets a terminated line; an
  // input byte of NUL ends the line early.
  std::string line(reinterpret_cast<const char*>(data), size);
  auto name = std::make_unique<char[]>(kSplitBufferSize);
  auto value = std::make_unique<char[]>(kSplitBufferSize);
  // The buffers are filled with non-NUL bytes so that one the splitter leaves unterminated reads
  // as kSplitBufferSize long under strnlen below.
  std::memset(name.get(), 'N', kSplitBufferSize);
  std::memset(value.get(), 'V', kSplitBufferSize);

  const int result = SplitConfigLine(line.data(), name.get(), value.get());
  Require(result >= -2 && result <= 1, "result");
  const std::size_t nameLength = strnlen(name.get(), kSplitBufferSize);
  const std::size_t valueLength = strnlen(value.get(), kSplitBufferSize);
  Require(nameLength <= kMaxNameLength, "name unterminated or too long");
  Require(valueLength <= kMaxValueLength, "value unterminated or too long");
  // Results 0 and -1 must leave both buffers as empty strings; -2 need only keep them terminated
  // and within their limits.
  if (result == 0 || result == -1) Require(nameLength == 0 && valueLength == 0, "buffers not cleared");
  if (result != 1) return 0;

  Require(nameLength > 0, "empty name");
  Require(std::strpbrk(name.get(), " \t#") == nullptr, "name holds a blank or comment");
  Require(std::strchr(value.get(), '#') == nullptr, "value holds a comment");
  if (valueLength > 0) {
    Require(value[0] != ' ' && value[0] != '\t', "value starts with a blank");
    Require(!IsTrimmed(value[valueLength - 1]), "value ends with a blank");
  } else {
    // With no value the name is the last thing on the line, so its end, CR included, must have
    // been trimmed too.
    Require(!IsTrimmed(name[nameLength - 1]), "name ends with a blank");
  }
  // name[0] exists because the name was required to be non-empty above.
  Require(!IsTrimmed(name[0]), "name starts with a blank");
  return 0;
}

// Reading a directive's value: the readers the parser's files share.
#include "config/parser_values.h"

#include <climits>
#include <cstring>

#include "config/ascii.h"
#include "platform/console.h"

namespace halbek {

bool ValueTooLong(const ParserState& state, const char* name, std::size_t length,
                  std::size_t fieldSize) {
  if (length < fieldSize) return false;
  ConsolePrintf("Error Line[%d]: Value of %s is to long\r\n", state.lineNumber, name);
  return true;
}

// A whole number: an optional sign and digits, nothing else. false when the
// text is anything else or lies beyond the long long range.
bool ParseWholeNumber(std::string_view text, long long& number) {
  std::size_t at = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return false;
  unsigned long long magnitude = 0;
  constexpr unsigned long long kLimit = static_cast<unsigned long long>(LLONG_MAX) + 1;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    magnitude = magnitude * 10 + static_cast<unsigned>(text[at] - '0');
    if (magnitude > kLimit) return false;
  }
  if (!negative && magnitude == kLimit) return false;
  number = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  return true;
}

// Alias and AddHandler values: first word and the rest. false when a part is
// wider than its field (reported).
bool SplitPair(const ParserState& state, const char* name, const char* value, std::string& first,
               std::string& rest) {
  char work[kSplitBufferSize];
  char firstPart[kSplitBufferSize];
  char restPart[kSplitBufferSize];
  std::strncpy(work, value, sizeof(work) - 1);
  work[sizeof(work) - 1] = '\0';
  SplitConfigLine(work, firstPart, restPart);  // value fits the splitter: 0 or 1
  if (ValueTooLong(state, name, std::strlen(firstPart), kFieldSize) ||
      ValueTooLong(state, name, std::strlen(restPart), kFieldSize)) {
    return false;
  }
  first = firstPart;
  rest = restPart;
  return true;
}

// An On|Off switch; any other value is reported and leaves the setting as it
// was. false then.
bool ApplySwitch(const ParserState& state, const char* name, const char* value, bool& setting) {
  if (EqualsIgnoreCase(value, "On")) {
    setting = true;
  } else if (EqualsIgnoreCase(value, "Off")) {
    setting = false;
  } else {
    // An empty value was reported by the check.
    if (value[0] != '\0') ConsolePrintf("Error Line[%d]: %s must be On or Off\r\n", state.lineNumber, name);
    return false;
  }
  return true;
}

}  // namespace halbek

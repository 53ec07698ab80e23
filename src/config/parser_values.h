// What the parser's files share: reading a directive's value, and the
// directive families kept in files of their own (fastcgi_directives.cpp,
// compress_directives.cpp). Not for use outside the parser.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/parser.h"

namespace halbek {

// Reports a value of length characters that does not fit a field of
// fieldSize (its terminating NUL included). true then.
bool ValueTooLong(const ParserState& state, const char* name, std::size_t length, std::size_t fieldSize);

// A whole number: an optional sign and digits, nothing else. false when the
// text is anything else or lies beyond the long long range.
bool ParseWholeNumber(std::string_view text, long long& number);

// A value's first word and the rest. false when a part is wider than its
// field (reported).
bool SplitPair(const ParserState& state, const char* name, const char* value, std::string& first,
               std::string& rest);

// An On|Off switch; any other value is reported and leaves the setting as it
// was. false then.
bool ApplySwitch(const ParserState& state, const char* name, const char* value, bool& setting);

// Hands each word of a value, in order, to visit (split as a line is),
// until visit returns false.
template <typename Visit>
void ForEachWord(const char* value, Visit visit) {
  char work[kSplitBufferSize];
  char word[kSplitBufferSize];
  char remainder[kSplitBufferSize];
  // The splitter passes values of at most kMaxValueLength characters.
  const std::size_t length = std::min(std::strlen(value), sizeof(work) - 1);
  std::memcpy(work, value, length);
  work[length] = '\0';
  while (SplitConfigLine(work, word, remainder) == 1) {
    if (!visit(static_cast<const char*>(word))) return;
    std::memcpy(work, remainder, sizeof(work));
  }
}

// FastCGI .ext address, FastCGISpawn .ext program count, FastCGIIndex file:
// at server level, or for the open NewServer block.
void ApplyFastCgi(const char* name, const char* value, const ParserState& state, ServerConfig& config);
void ApplyFastCgiSpawn(const char* name, const char* value, const ParserState& state, ServerConfig& config);
void ApplyFastCgiIndex(const char* name, const char* value, const ParserState& state, ServerConfig& config);

// Compress On|Off at the level it is written at; CompressTypes' MIME types.
void ApplyCompress(const ParserState& state, const char* name, const char* value, ServerConfig& config);
void ApplyCompressTypes(const char* name, const char* value, ParserState& state, ServerConfig& config);

}  // namespace halbek

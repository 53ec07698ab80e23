// The configuration file parser and the shared line splitter.
#pragma once

#include <cstddef>
#include <string>

#include "config/config.h"

namespace halbek {

// The splitter's buffers: a name of at most 255 and a value of at most 254 characters.
inline constexpr std::size_t kSplitBufferSize = 256;
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxValueLength = 254;

// Splits one line (modified in place) into name and value (each a
// kSplitBufferSize-byte buffer of the caller's). 1: a directive; 0: blank or
// comment; -1: name too long; -2: value too long.
int SplitConfigLine(char* line, char* name, char* value);

enum class DirectiveLevel { Global, Server, VirtualHost };
enum class ValueRule { Required, Forbidden };

// The nesting state of one parse.
struct ParserState {
  int lineNumber = 0;
  int skippedLines = 0;
  int inNewServer = 0;
  int inVirtualHost = 0;
  ServerBlock* currentServer = nullptr;
  VirtualHost* currentVirtualHost = nullptr;
};

// Checks a directive against the nesting state; prints at most one message.
// 0 when in order, 1 after a message.
int CheckDirective(const ParserState& state, DirectiveLevel level, ValueRule rule,
                   const char* value, const char* name);

// Parses fileName into config. -1 when the file cannot be opened, else 0.
int ParseConfigFile(const char* fileName, ServerConfig& config = serverConfig);

// Reads the whole file into text in pieces. 0; -1 when it cannot be opened;
// -2 when a read failed (text holds what came before).
int ReadTextFile(const char* fileName, std::string& text);

// A copy of text (empty when text is null).
std::string HeapStrDup(const char* text);

}  // namespace halbek

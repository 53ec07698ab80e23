// What the configuration file, the MIME type file and access files share:
// the line splitter, the check of a directive's place and value, and reading
// a whole text file.
#include <cstring>
#include <string>

#include "config/ascii.h"
#include "config/parser.h"
#include "platform/console.h"
#include "platform/file.h"

namespace halbek {
namespace {

// Each pass grows the text by this many bytes and then shrinks it back to what the read delivered.
constexpr std::size_t kReadChunkSize = 4096;

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

// Edits line in place and returns 0 for a blank or comment-only line, -1 when the name is longer
// than kMaxNameLength, -2 when the value is longer than kMaxValueLength, else 1 with both copied;
// name and value need room for those lengths plus the terminator.
int SplitConfigLine(char* line, char* name, char* value) {
  name[0] = '\0';
  value[0] = '\0';
  // The cut comes first, so a '#' anywhere ends the line, inside a value too.
  if (char* comment = std::strchr(line, '#')) *comment = '\0';
  if (line[0] == '\0') return 0;
  // Tags become words: "</VirtualHost>" turns into "  /VirtualHost " and gives the name
  // "/VirtualHost" with an empty value.
  if (char* open = std::strchr(line, '<')) {
    *open = ' ';
    if (char* close = std::strchr(line, '>')) *close = ' ';
  }
  char* start = line;
  while (IsTrimmed(*start)) ++start;
  if (*start == '\0') return 0;
  std::size_t length = std::strlen(start);
  while (length > 0 && IsTrimmed(start[length - 1])) --length;
  start[length] = '\0';

  std::size_t nameLength = 0;
  while (start[nameLength] != '\0' && !IsBlank(start[nameLength])) ++nameLength;
  if (nameLength > kMaxNameLength) return -1;
  std::memcpy(name, start, nameLength);
  name[nameLength] = '\0';

  const char* rest = start + nameLength;
  while (IsBlank(*rest)) ++rest;
  std::size_t valueLength = std::strlen(rest);
  if (valueLength > kMaxValueLength) return -2;
  std::memcpy(value, rest, valueLength + 1);
  return 1;
}

// 0 when the line may stand where it is; 1 after printing one message. The value rule is judged
// before the level, and inside a virtual host the host is named before the server.
int CheckDirective(const ParserState& state, DirectiveLevel level, ValueRule rule,
                   const char* value, const char* name) {
  bool hasValue = value != nullptr && value[0] != '\0';
  if (rule == ValueRule::Required && !hasValue) {
    ConsolePrintf("Error Line[%d]: You must give a value for %s \r\n", state.lineNumber, name);
    return 1;
  }
  if (rule == ValueRule::Forbidden && hasValue) {
    ConsolePrintf("Error Line[%d]: %s must not have value\r\n", state.lineNumber, name);
    return 1;
  }
  static constexpr const char* kCantUseInServer = "Error Line[%d]: Can't use %s in <NewServer *>\r\n";
  static constexpr const char* kCantUseInHost = "Error Line[%d]: Can't use %s in <VirtualHost *>\r\n";
  static constexpr const char* kMustUseServer = "Error Line[%d]: Must use %s with <NewServer *>\r\n";
  static constexpr const char* kMustUseHost = "Error Line[%d]: Must use %s with <VirtualHost *>\r\n";
  const char* message = nullptr;
  bool server = state.inNewServer != 0;
  bool host = state.inVirtualHost != 0;
  switch (level) {
    case DirectiveLevel::Global:
      if (host) message = kCantUseInHost;
      else if (server) message = kCantUseInServer;
      break;
    case DirectiveLevel::Server:
      if (host) message = kCantUseInHost;
      else if (!server) message = kMustUseServer;
      break;
    // A virtual host directive needs both an open host and an open NewServer block.
    case DirectiveLevel::VirtualHost:
      if (!host) message = kMustUseHost;
      else if (!server) message = kMustUseServer;
      break;
  }
  if (message == nullptr) return 0;
  ConsolePrintf(message, state.lineNumber, name);
  return 1;
}

// Appends the file to text: 0 at end of file, -1 when it cannot be opened (the code in *openError
// when given), -2 when a read fails.
int ReadTextFile(const char* fileName, std::string& text, int* openError) {
  File file;
  if (const int error = file.OpenRead(fileName); error != 0) {
    if (openError != nullptr) *openError = error;
    return -1;
  }
  for (;;) {
    std::size_t used = text.size();
    text.resize(used + kReadChunkSize);
    long got = file.Read(text.data() + used, kReadChunkSize);
    // A read of 100 bytes grows text by 4096 and then trims it to used + 100; a failed read trims
    // it back to used.
    text.resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got == 0) return 0;
    if (got < 0) return -2;  // what came before the failing read stays
  }
}

// A null text gives an empty string.
std::string HeapStrDup(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace halbek

#include "config/parser.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "config/ascii.h"
#include "platform/console.h"
#include "platform/file.h"

namespace halbek {
namespace {

constexpr std::size_t kReadChunkSize = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Text to integer like atoi (leading white space, optional sign, digits, the
// rest ignored), but saturating at the int range instead of overflowing.
int ParseNumber(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::int64_t number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    number = number * 10 + (*text - '0');
    if (number > std::int64_t{INT_MAX} + 1) number = std::int64_t{INT_MAX} + 1;
  }
  if (negative) number = -number;
  if (number > INT_MAX) return INT_MAX;
  if (number < INT_MIN) return INT_MIN;
  return static_cast<int>(number);
}

// Seconds from the file to milliseconds, kept inside the int range.
int SecondsToMilliseconds(int seconds) {
  std::int64_t ms = std::int64_t{seconds} * 1000;
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return static_cast<int>(ms);
}

enum class Directive {
  ServerRoot, Timeout, MaxKeepAliveRequests, KeepAliveTimeout, MinThreadPoolSize,
  MaxThreadPoolSize, MaxQueueSize, DefaultType, TypesConfig, AccessFileName, AddFilter,
  Alias, AddHandler, ErrorFiles, NewServer, Port, DirectoryIndex, ServerLog, EndNewServer,
  VirtualHost, DocumentRoot, EndVirtualHost, AcceptRanges,
};

enum class Check { Level, Closing, None };

struct DirectiveRule {
  const char* keyword;
  Directive directive;
  Check check;
  DirectiveLevel level;
  std::size_t fieldSize;  // width of the text field it fills; 0 for none
};

// In the order of comparison: the first match decides.
constexpr DirectiveRule kDirectives[] = {
    {"SERVERROOT", Directive::ServerRoot, Check::Level, DirectiveLevel::Global, kServerRootSize},
    {"Timeout", Directive::Timeout, Check::Level, DirectiveLevel::Global, 0},
    {"MaxKeepAliveRequests", Directive::MaxKeepAliveRequests, Check::Level, DirectiveLevel::Global, 0},
    {"KeepAliveTimeout", Directive::KeepAliveTimeout, Check::Level, DirectiveLevel::Global, 0},
    {"MinThreadPoolSize", Directive::MinThreadPoolSize, Check::Level, DirectiveLevel::Global, 0},
    {"MaxThreadPoolSize", Directive::MaxThreadPoolSize, Check::Level, DirectiveLevel::Global, 0},
    {"MaxQueueSize", Directive::MaxQueueSize, Check::None, DirectiveLevel::Global, 0},
    {"DefaultType", Directive::DefaultType, Check::Level, DirectiveLevel::Global, kFieldSize},
    {"TypesConfig", Directive::TypesConfig, Check::Level, DirectiveLevel::Global, kFieldSize},
    {"AccessFileName", Directive::AccessFileName, Check::Level, DirectiveLevel::Global, kFieldSize},
    {"AddFilter", Directive::AddFilter, Check::Level, DirectiveLevel::Global, kFieldSize},
    {"Alias", Directive::Alias, Check::Level, DirectiveLevel::Global, 0},
    {"AddHandler", Directive::AddHandler, Check::None, DirectiveLevel::Global, 0},
    {"ErrorFiles", Directive::ErrorFiles, Check::Level, DirectiveLevel::Global, kFieldSize},
    {"NewServer", Directive::NewServer, Check::Level, DirectiveLevel::Global, kAddressSize},
    {"port", Directive::Port, Check::Level, DirectiveLevel::Server, 0},
    {"DirectoryIndex", Directive::DirectoryIndex, Check::Level, DirectiveLevel::Server, 0},
    {"ServerLog", Directive::ServerLog, Check::Level, DirectiveLevel::Server, kServerLogSize},
    {"/NewServer", Directive::EndNewServer, Check::Closing, DirectiveLevel::Server, 0},
    {"VirtualHost", Directive::VirtualHost, Check::Level, DirectiveLevel::Server, kFieldSize},
    {"DocumentRoot", Directive::DocumentRoot, Check::Level, DirectiveLevel::VirtualHost, kFieldSize},
    {"/VirtualHost", Directive::EndVirtualHost, Check::Closing, DirectiveLevel::VirtualHost, 0},
    {"AcceptRanges", Directive::AcceptRanges, Check::Level, DirectiveLevel::Global, 0},
};

const DirectiveRule* FindDirective(const char* name, const ParserState& state) {
  for (const DirectiveRule& rule : kDirectives) {
    bool match = rule.directive == Directive::DefaultType ? std::strcmp(name, rule.keyword) == 0
                                                          : EqualsIgnoreCase(name, rule.keyword);
    if (!match) continue;
    if (rule.directive == Directive::AddHandler && state.inNewServer != 0) continue;
    return &rule;
  }
  return nullptr;
}

bool ValueTooLong(const ParserState& state, const char* name, std::size_t length,
                  std::size_t fieldSize) {
  if (length < fieldSize) return false;
  ConsolePrintf("Error Line[%d]: Value of %s is to long\r\n", state.lineNumber, name);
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

void StoreDirectoryIndex(const ParserState& state, const char* name, const char* value,
                         ServerBlock& block) {
  char work[kSplitBufferSize];
  char word[kSplitBufferSize];
  char remainder[kSplitBufferSize];
  // The splitter passes values of at most kMaxValueLength characters.
  const std::size_t length = std::min(std::strlen(value), sizeof(work) - 1);
  std::memcpy(work, value, length);
  work[length] = '\0';
  std::size_t slot = 0;
  while (SplitConfigLine(work, word, remainder) == 1) {
    if (slot == kDirectoryIndexSlots) {
      ConsolePrintf("Error Line[%d]: Too many names for %s\r\n", state.lineNumber, name);
      return;
    }
    block.directoryIndex[slot++] = HeapStrDup(word);
    std::memcpy(work, remainder, sizeof(work));
  }
}

void ApplyDirective(const DirectiveRule& rule, const char* name, const char* value,
                    ParserState& state, ServerConfig& config) {
  switch (rule.directive) {
    case Directive::ServerRoot: config.serverRoot = value; break;
    case Directive::Timeout: config.timeout = SecondsToMilliseconds(ParseNumber(value)); break;
    case Directive::MaxKeepAliveRequests: config.maxKeepAliveRequests = ParseNumber(value); break;
    case Directive::KeepAliveTimeout:
      config.keepAliveTimeout = SecondsToMilliseconds(ParseNumber(value));
      break;
    case Directive::MinThreadPoolSize: config.minThreadPoolSize = ParseNumber(value); break;
    case Directive::MaxThreadPoolSize: config.maxThreadPoolSize = ParseNumber(value); break;
    case Directive::MaxQueueSize: config.maxQueueSize = ParseNumber(value); break;
    case Directive::DefaultType: config.defaultType = value; break;
    case Directive::TypesConfig: config.typesConfig = value; break;
    case Directive::AccessFileName: config.accessFileName = value; break;
    case Directive::AddFilter: config.filters.emplace_back().libraryPath = value; break;
    case Directive::Alias: {
      AliasEntry entry;
      if (SplitPair(state, name, value, entry.alias, entry.path)) config.aliases.push_back(std::move(entry));
      break;
    }
    case Directive::AddHandler: {
      HandlerEntry entry;
      if (SplitPair(state, name, value, entry.handler, entry.extension)) {
        config.handlers.push_back(std::move(entry));
      }
      break;
    }
    case Directive::ErrorFiles: config.errorFiles = value; break;
    case Directive::NewServer:
      state.currentServer = &config.serverBlocks.emplace_back();
      state.currentServer->address = value;
      state.inNewServer = 1;
      break;
    case Directive::Port:
      if (state.currentServer) state.currentServer->port = static_cast<std::uint16_t>(ParseNumber(value));
      break;
    case Directive::DirectoryIndex:
      if (state.currentServer) StoreDirectoryIndex(state, name, value, *state.currentServer);
      break;
    case Directive::ServerLog:
      if (state.currentServer) state.currentServer->serverLog = value;
      break;
    case Directive::EndNewServer: state.inNewServer = 0; break;
    case Directive::VirtualHost:
      // Without a server block there is nowhere to put the host; the flag
      // still follows the file so later lines are judged by its structure.
      if (state.currentServer) {
        state.currentVirtualHost = &state.currentServer->virtualHosts.emplace_back();
        state.currentVirtualHost->hostName = value;
      }
      state.inVirtualHost = 1;
      break;
    case Directive::DocumentRoot:
      if (state.currentVirtualHost) state.currentVirtualHost->documentRoot = value;
      break;
    case Directive::EndVirtualHost: state.inVirtualHost = 0; break;
    case Directive::AcceptRanges:
      if (EqualsIgnoreCase(value, "On")) {
        config.acceptRanges = true;
      } else if (EqualsIgnoreCase(value, "Off")) {
        config.acceptRanges = false;
      } else if (value[0] != '\0') {  // an empty value was reported by the check
        ConsolePrintf("Error Line[%d]: %s must be On or Off\r\n", state.lineNumber, name);
      }
      break;
  }
}

void HandleConfigLine(char* line, ParserState& state, ServerConfig& config) {
  char name[kSplitBufferSize];
  char value[kSplitBufferSize];
  switch (SplitConfigLine(line, name, value)) {
    case 0: ++state.skippedLines; return;
    case -1: ConsolePrintf("Error Line[%d]: Name is to long\r\n", state.lineNumber); return;
    case -2: ConsolePrintf("Error Line[%d]: Value is to long\r\n", state.lineNumber); return;
    default: break;
  }
  const DirectiveRule* rule = FindDirective(name, state);
  if (rule == nullptr) {
    ConsolePrintf("Error line[%d] %s %s\r\n", state.lineNumber, name, value);
    return;
  }
  // A value wider than its field makes the line a no-op, like an over-long value.
  if (rule->fieldSize != 0 && ValueTooLong(state, name, std::strlen(value), rule->fieldSize)) return;
  if (rule->check == Check::Level) {
    CheckDirective(state, rule->level, ValueRule::Required, value, name);
  } else if (rule->check == Check::Closing) {
    CheckDirective(state, rule->level, ValueRule::Forbidden, value, name);
  }
  ApplyDirective(*rule, name, value, state, config);
}

}  // namespace

int SplitConfigLine(char* line, char* name, char* value) {
  name[0] = '\0';
  value[0] = '\0';
  if (char* comment = std::strchr(line, '#')) *comment = '\0';
  if (line[0] == '\0') return 0;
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
    case DirectiveLevel::VirtualHost:
      if (!host) message = kMustUseHost;
      else if (!server) message = kMustUseServer;
      break;
  }
  if (message == nullptr) return 0;
  ConsolePrintf(message, state.lineNumber, name);
  return 1;
}

int ReadTextFile(const char* fileName, std::string& text) {
  File file;
  if (file.OpenRead(fileName) != 0) return -1;
  for (;;) {
    std::size_t used = text.size();
    text.resize(used + kReadChunkSize);
    long got = file.Read(text.data() + used, kReadChunkSize);
    text.resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got == 0) return 0;
    if (got < 0) return -2;  // what came before the failing read stays
  }
}

int ParseConfigFile(const char* fileName, ServerConfig& config) {
  std::string text;
  const int read = ReadTextFile(fileName, text);
  if (read == -1) return -1;
  if (read == -2) ConsolePrintf("Error reading %s\r\n", fileName);

  ParserState state;
  // Runs of newlines make one cut; a line holding only "\r" still counts.
  char* cursor = text.data();
  char* end = cursor + text.size();
  while (cursor < end) {
    while (cursor < end && *cursor == '\n') ++cursor;
    if (cursor == end) break;
    char* lineEnd = static_cast<char*>(std::memchr(cursor, '\n', end - cursor));
    if (lineEnd == nullptr) lineEnd = end;
    *lineEnd = '\0';  // end == text.data() + size(): the string's own NUL
    ++state.lineNumber;
    HandleConfigLine(cursor, state, config);
    cursor = lineEnd + 1;
  }
  return 0;
}

std::string HeapStrDup(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace halbek

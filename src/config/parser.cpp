#include "config/parser.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "config/ascii.h"
#include "config/parser_values.h"
#include "config/printable.h"
#include "platform/console.h"

namespace halbek {
namespace {

// The largest time-out in seconds whose milliseconds fit an int.
constexpr long long kMaxTimeoutSeconds = INT_MAX / 1000;

enum class Directive {
  ServerRoot, Timeout, MaxKeepAliveRequests, KeepAliveTimeout, MinThreadPoolSize,
  MaxThreadPoolSize, MaxQueueSize, DefaultType, TypesConfig, AccessFileName, AddFilter,
  Alias, AddHandler, ErrorFiles, NewServer, Port, DirectoryIndex, ServerLog, EndNewServer,
  VirtualHost, DocumentRoot, EndVirtualHost, AcceptRanges, ProxyProtocol,
  Precompressed, DefaultCharset, TlsCertificate, TlsKey, HttpsRedirect,
  FastCgi, FastCgiIndex, FastCgiMaxConnections, FastCgiSpawn,
  Compress, CompressTypes, CompressMinSize, CompressCache, CompressCacheSize,
  Http2, Http2MaxStreams,
};

// Level: value and level rule; Closing: a closing tag; Value: the value rule
// alone (a process-wide number accepted at any level); Block: a value, inside
// a NewServer block, in or out of a virtual host; None: no check.
enum class Check { Level, Closing, Value, Block, None };

struct NumberRange {
  long long low;
  long long high;
};
constexpr NumberRange kNoNumber{0, 0};
constexpr NumberRange kAnyInt{INT_MIN, INT_MAX};

struct DirectiveRule {
  const char* keyword;
  Directive directive;
  Check check;
  DirectiveLevel level;
  std::size_t fieldSize;  // width of the text field it fills; 0 for none
  NumberRange range = kNoNumber;  // for numbers: the values that are stored
};

constexpr bool IsNumber(const DirectiveRule& rule) { return rule.range.high != kNoNumber.high; }

// In the order of comparison: the first match decides.
constexpr DirectiveRule kDirectives[] = {
    {"SERVERROOT", Directive::ServerRoot, Check::Level, DirectiveLevel::Global, kServerRootSize},
    // Every negative Timeout means 0.
    {"Timeout", Directive::Timeout, Check::Level, DirectiveLevel::Global, 0, {LLONG_MIN, kMaxTimeoutSeconds}},
    {"MaxKeepAliveRequests", Directive::MaxKeepAliveRequests, Check::Level, DirectiveLevel::Global, 0, kAnyInt},
    {"KeepAliveTimeout", Directive::KeepAliveTimeout, Check::Level, DirectiveLevel::Global, 0, {0, kMaxTimeoutSeconds}},
    {"MinThreadPoolSize", Directive::MinThreadPoolSize, Check::Level, DirectiveLevel::Global, 0, kAnyInt},
    {"MaxThreadPoolSize", Directive::MaxThreadPoolSize, Check::Level, DirectiveLevel::Global, 0, kAnyInt},
    {"MaxQueueSize", Directive::MaxQueueSize, Check::Value, DirectiveLevel::Global, 0, kAnyInt},
    {"DefaultType", Directive::DefaultType, Check::Level, DirectiveLevel::Global, kFieldSize},
    {"TypesConfig", Directive::TypesConfig, Check::Level, DirectiveLevel::Global, kFieldSize},
    {"AccessFileName", Directive::AccessFileName, Check::Level, DirectiveLevel::Global, kFieldSize},
    {"AddFilter", Directive::AddFilter, Check::Level, DirectiveLevel::Global, kFieldSize},
    {"Alias", Directive::Alias, Check::Level, DirectiveLevel::Global, 0},
    {"AddHandler", Directive::AddHandler, Check::None, DirectiveLevel::Global, 0},
    {"ErrorFiles", Directive::ErrorFiles, Check::Level, DirectiveLevel::Global, kFieldSize},
    {"NewServer", Directive::NewServer, Check::Level, DirectiveLevel::Global, kAddressSize},
    {"port", Directive::Port, Check::Level, DirectiveLevel::Server, 0, {1, 65535}},
    {"DirectoryIndex", Directive::DirectoryIndex, Check::Level, DirectiveLevel::Server, 0},
    {"ServerLog", Directive::ServerLog, Check::Level, DirectiveLevel::Server, kServerLogSize},
    {"/NewServer", Directive::EndNewServer, Check::Closing, DirectiveLevel::Server, 0},
    {"VirtualHost", Directive::VirtualHost, Check::Level, DirectiveLevel::Server, kFieldSize},
    {"DocumentRoot", Directive::DocumentRoot, Check::Level, DirectiveLevel::VirtualHost, kFieldSize},
    {"/VirtualHost", Directive::EndVirtualHost, Check::Closing, DirectiveLevel::VirtualHost, 0},
    {"AcceptRanges", Directive::AcceptRanges, Check::Level, DirectiveLevel::Global, 0},
    {"ProxyProtocol", Directive::ProxyProtocol, Check::Level, DirectiveLevel::Server, 0},
    {"Precompressed", Directive::Precompressed, Check::Level, DirectiveLevel::Global, 0},
    {"DefaultCharset", Directive::DefaultCharset, Check::Level, DirectiveLevel::Global, kFieldSize},
    {"TLSCertificate", Directive::TlsCertificate, Check::Block, DirectiveLevel::Server, 0},
    {"TLSKey", Directive::TlsKey, Check::Block, DirectiveLevel::Server, 0},
    {"HTTPSRedirect", Directive::HttpsRedirect, Check::Level, DirectiveLevel::Server, 0, {1, 65535}},
    {"FastCGI", Directive::FastCgi, Check::Value, DirectiveLevel::Global, 0},
    {"FastCGIIndex", Directive::FastCgiIndex, Check::Value, DirectiveLevel::Global, kFieldSize},
    {"FastCGISpawn", Directive::FastCgiSpawn, Check::Value, DirectiveLevel::Global, 0},
    {"FastCGIMaxConnections", Directive::FastCgiMaxConnections, Check::Level, DirectiveLevel::Global, 0,
     {1, INT_MAX}},
    // Compress applies where it is written: server, block or virtual host.
    {"Compress", Directive::Compress, Check::Value, DirectiveLevel::Global, 0},
    {"CompressTypes", Directive::CompressTypes, Check::Level, DirectiveLevel::Global, 0},
    {"CompressMinSize", Directive::CompressMinSize, Check::Level, DirectiveLevel::Global, 0, {0, INT_MAX}},
    {"CompressCache", Directive::CompressCache, Check::Level, DirectiveLevel::Global, 0},
    {"CompressCacheSize", Directive::CompressCacheSize, Check::Level, DirectiveLevel::Global, 0,
     {1, kMaxCompressCacheSizeMb}},
    {"Http2", Directive::Http2, Check::Level, DirectiveLevel::Server, 0},
    {"Http2MaxStreams", Directive::Http2MaxStreams, Check::Level, DirectiveLevel::Global, 0,
     {1, kMostHttp2MaxStreams}},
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


void StoreDirectoryIndex(const ParserState& state, const char* name, const char* value,
                         ServerBlock& block) {
  std::size_t slot = 0;
  ForEachWord(value, [&](const char* word) {
    if (slot == kDirectoryIndexSlots) {
      ConsolePrintf("Error Line[%d]: Too many names for %s\r\n", state.lineNumber, name);
      return false;
    }
    block.directoryIndex[slot++] = HeapStrDup(word);
    return true;
  });
}

// The value of a numeric directive, checked against its range. false after a
// message: the line is ignored and the earlier value stays.
bool ReadNumber(const DirectiveRule& rule, const ParserState& state, const char* name, const char* value,
                long long& number) {
  if (!ParseWholeNumber(value, number)) {
    ConsolePrintf("Error Line[%d]: %s %s is not a whole number; the line is ignored\r\n", state.lineNumber,
                  name, Printable(value).c_str());
    return false;
  }
  if (number > rule.range.high && rule.range.low == LLONG_MIN) {
    ConsolePrintf("Error Line[%d]: %s %s is out of range (at most %lld); the line is ignored\r\n",
                  state.lineNumber, name, Printable(value).c_str(), rule.range.high);
    return false;
  }
  if (number < rule.range.low || number > rule.range.high) {
    ConsolePrintf("Error Line[%d]: %s %s is out of range (%lld to %lld); the line is ignored\r\n",
                  state.lineNumber, name, Printable(value).c_str(), rule.range.low, rule.range.high);
    return false;
  }
  return true;
}

// Settings below the lowest value that works are replaced by it, with a message.
struct WorkingFloor {
  Directive directive;
  long long lowest;
  const char* message;  // line, name, value, lowest
};
constexpr WorkingFloor kWorkingFloors[] = {
    {Directive::Timeout, 0,
     "Error Line[%d]: %s %lld is negative; using %lld, no time limit: clients may hold workers for ever\r\n"},
    {Directive::MinThreadPoolSize, 0, "Error Line[%d]: %s %lld is negative; using %lld\r\n"},
    {Directive::MaxThreadPoolSize, 1, "Error Line[%d]: %s %lld leaves no worker; using %lld\r\n"},
    {Directive::MaxQueueSize, 1, "Error Line[%d]: %s %lld holds no connection; using %lld\r\n"},
};

// The number to store: the nearest value that works, for pool sizes and
// time-outs that cannot work.
long long WorkingValue(Directive directive, const ParserState& state, const char* name, long long number) {
  for (const WorkingFloor& floor : kWorkingFloors) {
    if (floor.directive != directive || number >= floor.lowest) continue;
    ConsolePrintf(floor.message, state.lineNumber, name, number, floor.lowest);
    return floor.lowest;
  }
  if (number == 0 && (directive == Directive::Timeout || directive == Directive::KeepAliveTimeout)) {
    ConsolePrintf("Warning Line[%d]: %s 0 sets no time limit: clients may hold workers for ever\r\n",
                  state.lineNumber, name);
  }
  return number;
}

void ApplyNumber(const DirectiveRule& rule, const char* name, const char* value, ParserState& state,
                 ServerConfig& config) {
  long long number = 0;
  if (!ReadNumber(rule, state, name, value, number)) return;
  const int stored = static_cast<int>(WorkingValue(rule.directive, state, name, number));
  switch (rule.directive) {
    case Directive::Timeout: config.timeout = stored * 1000; break;
    case Directive::MaxKeepAliveRequests: config.maxKeepAliveRequests = stored; break;
    case Directive::KeepAliveTimeout: config.keepAliveTimeout = stored * 1000; break;
    case Directive::MinThreadPoolSize:
      config.minThreadPoolSize = stored;
      state.minThreadPoolSizeLine = state.lineNumber;
      break;
    case Directive::MaxThreadPoolSize:
      config.maxThreadPoolSize = stored;
      state.maxThreadPoolSizeLine = state.lineNumber;
      break;
    case Directive::MaxQueueSize: config.maxQueueSize = stored; break;
    case Directive::FastCgiMaxConnections: config.fastcgiMaxConnections = stored; break;
    case Directive::CompressMinSize: config.compressMinSize = static_cast<std::uint64_t>(stored); break;
    case Directive::CompressCacheSize: config.compressCacheSizeMb = stored; break;
    case Directive::Http2MaxStreams: config.http2MaxStreams = stored; break;
    case Directive::Port:
      if (state.currentServer) state.currentServer->port = static_cast<std::uint16_t>(stored);
      break;
    case Directive::HttpsRedirect:
      if (state.currentServer) {
        state.currentServer->httpsRedirectPort = static_cast<std::uint16_t>(stored);
        state.currentServer->httpsRedirectLine = state.lineNumber;
      }
      break;
    default: break;
  }
}


// Http2 On|Off in a block; a block without the line follows its TLS.
void ApplyHttp2(const ParserState& state, const char* name, const char* value) {
  bool on = false;
  if (ApplySwitch(state, name, value, on) && state.currentServer != nullptr) {
    state.currentServer->http2 = on ? Http2Setting::On : Http2Setting::Off;
  }
}

void OpenVirtualHost(const char* value, ParserState& state) {
  // Without a server block there is nowhere to put the host; the flag still
  // follows the file so later lines are judged by its structure.
  state.currentVirtualHost = nullptr;
  if (state.currentServer) {
    state.currentVirtualHost = &state.currentServer->virtualHosts.emplace_back();
    state.currentVirtualHost->hostName = value;
    state.virtualHostLines.push_back(
        {state.currentServer, state.currentServer->virtualHosts.size() - 1, state.lineNumber});
  }
  state.inVirtualHost = 1;
}

// TLSCertificate and TLSKey name the pair of the open virtual host, or else
// of the block.
void StoreTlsFile(Directive directive, const char* value, ParserState& state) {
  TlsFiles* files = state.inVirtualHost != 0 ? (state.currentVirtualHost ? &state.currentVirtualHost->tls : nullptr)
                                             : (state.currentServer ? &state.currentServer->tls : nullptr);
  if (files == nullptr) return;
  if (directive == Directive::TlsCertificate) {
    files->certificate = value;
    files->certificateLine = state.lineNumber;
  } else {
    files->key = value;
    files->keyLine = state.lineNumber;
  }
}

// A charset name goes into every text content type as it is written: only
// letters, digits and "!#$%&'+-^_`{}~" are taken.
void ApplyCharset(const char* name, const char* value, const ParserState& state,
                  ServerConfig& config) {
  if (value[0] == '\0') return;  // reported by the check
  for (const char* c = value; *c != '\0'; ++c) {
    const bool letterOrDigit =
        (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    if (!letterOrDigit && std::strchr("!#$%&'+-^_`{}~", *c) == nullptr) {
      ConsolePrintf("Error Line[%d]: %s must be a charset name\r\n", state.lineNumber, name);
      return;
    }
  }
  config.defaultCharset = value;
}

void ApplyDirective(const DirectiveRule& rule, const char* name, const char* value,
                    ParserState& state, ServerConfig& config) {
  if (IsNumber(rule)) {
    ApplyNumber(rule, name, value, state, config);
    return;
  }
  switch (rule.directive) {
    case Directive::ServerRoot: config.serverRoot = value; break;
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
      // A new server has no virtual host open, even when the file forgot to close one.
      state.inVirtualHost = 0;
      state.currentVirtualHost = nullptr;
      break;
    case Directive::DirectoryIndex:
      if (state.currentServer) StoreDirectoryIndex(state, name, value, *state.currentServer);
      break;
    case Directive::ServerLog:
      if (state.currentServer) state.currentServer->serverLog = value;
      break;
    case Directive::EndNewServer: state.inNewServer = 0; break;
    case Directive::VirtualHost: OpenVirtualHost(value, state); break;
    case Directive::DocumentRoot:
      if (state.currentVirtualHost) {
        state.currentVirtualHost->documentRoot = value;
        // The open host is the last of the current block; a repeated line replaces its entry.
        const std::size_t host = state.currentServer->virtualHosts.size() - 1;
        auto& roots = state.documentRoots;
        if (roots.empty() || roots.back().block != state.currentServer || roots.back().host != host) {
          roots.push_back({state.currentServer, host, 0});
        }
        roots.back().lineNumber = state.lineNumber;
      }
      break;
    case Directive::EndVirtualHost: state.inVirtualHost = 0; break;
    case Directive::TlsCertificate:
    case Directive::TlsKey: StoreTlsFile(rule.directive, value, state); break;
    case Directive::AcceptRanges: ApplySwitch(state, name, value, config.acceptRanges); break;
    case Directive::ProxyProtocol:
      if (state.currentServer) ApplySwitch(state, name, value, state.currentServer->proxyProtocol);
      break;
    case Directive::Precompressed: ApplySwitch(state, name, value, config.precompressed); break;
    case Directive::DefaultCharset: ApplyCharset(name, value, state, config); break;
    case Directive::FastCgi: ApplyFastCgi(name, value, state, config); break;
    case Directive::FastCgiIndex: ApplyFastCgiIndex(name, value, state, config); break;
    case Directive::FastCgiSpawn: ApplyFastCgiSpawn(name, value, state, config); break;
    case Directive::Compress: ApplyCompress(state, name, value, config); break;
    case Directive::CompressTypes: ApplyCompressTypes(name, value, state, config); break;
    case Directive::CompressCache: config.compressCache = value; break;
    case Directive::Http2: ApplyHttp2(state, name, value); break;
    default: break;
  }
}

// A line reported by its check is not applied, but for an opening line that
// only lacks its block's closing line: the file evidently starts a new block
// there. Other opening lines that are not applied still open their block,
// with nothing to fill, so that its lines are judged by the file's structure.
void RejectDirective(const DirectiveRule& rule, const char* value, ParserState& state, ServerConfig& config) {
  const bool hasValue = value[0] != '\0';
  switch (rule.directive) {
    case Directive::NewServer:
      if (hasValue) {
        ApplyDirective(rule, "", value, state, config);
        return;
      }
      state.inNewServer = 1;
      state.inVirtualHost = 0;
      state.currentServer = nullptr;
      state.currentVirtualHost = nullptr;
      return;
    case Directive::VirtualHost:
      if (hasValue && state.inNewServer != 0) {
        OpenVirtualHost(value, state);
        return;
      }
      state.inVirtualHost = 1;
      state.currentVirtualHost = nullptr;
      return;
    default:
      return;
  }
}

void HandleConfigLine(char* line, ParserState& state, ServerConfig& config) {
  char name[kSplitBufferSize];
  char value[kSplitBufferSize];
  const int split = SplitConfigLine(line, name, value);
  if (split == 0) {
    ++state.skippedLines;
    return;
  }
  ++state.namedLines;
  if (split == -1) {
    ConsolePrintf("Error Line[%d]: Name is to long\r\n", state.lineNumber);
    return;
  }
  if (split == -2) {
    ConsolePrintf("Error Line[%d]: Value is to long\r\n", state.lineNumber);
    return;
  }
  const DirectiveRule* rule = FindDirective(name, state);
  if (rule == nullptr) {
    ConsolePrintf("Error line[%d] %s %s\r\n", state.lineNumber, Printable(name).c_str(), Printable(value).c_str());
    return;
  }
  // A value wider than its field makes the line a no-op, like an over-long value.
  if (rule->fieldSize != 0 && ValueTooLong(state, name, std::strlen(value), rule->fieldSize)) return;
  int reported = 0;
  switch (rule->check) {
    case Check::Level:
      reported = CheckDirective(state, rule->level, ValueRule::Required, value, name);
      break;
    case Check::Closing:  // a closing line closes its block whatever it reports
      CheckDirective(state, rule->level, ValueRule::Forbidden, value, name);
      break;
    case Check::Value:
      if (value[0] == '\0') {
        ConsolePrintf("Error Line[%d]: You must give a value for %s \r\n", state.lineNumber, name);
        reported = 1;
      }
      break;
    case Check::Block:
      if (value[0] == '\0') {
        ConsolePrintf("Error Line[%d]: You must give a value for %s \r\n", state.lineNumber, name);
        reported = 1;
      } else if (state.inNewServer == 0) {
        ConsolePrintf("Error Line[%d]: Must use %s with <NewServer *>\r\n", state.lineNumber, name);
        reported = 1;
      }
      break;
    case Check::None: break;
  }
  if (reported != 0) {
    RejectDirective(*rule, value, state, config);
    return;
  }
  ApplyDirective(*rule, name, value, state, config);
}

// Workers at start-up cannot outnumber the most the pool may hold.
void CheckPoolSizes(const ParserState& state, ServerConfig& config) {
  if (config.minThreadPoolSize <= config.maxThreadPoolSize) return;
  const int line = std::max(state.minThreadPoolSizeLine, state.maxThreadPoolSizeLine);
  ConsolePrintf("Error Line[%d]: MinThreadPoolSize %d is above MaxThreadPoolSize %d; using %d for both\r\n",
                line, config.minThreadPoolSize, config.maxThreadPoolSize, config.maxThreadPoolSize);
  config.minThreadPoolSize = config.maxThreadPoolSize;
}

}  // namespace

int ParseConfigFile(const char* fileName, ServerConfig& config, StartupChecks checks,
                    std::string* nothingToServe) {
  // The messages name the file as the program found it: beside the program.
  const std::string path = fileName[0] == '/' ? fileName : config.serverRoot + fileName;
  std::string text;
  int openError = 0;
  const int read = ReadTextFile(fileName, text, &openError);
  if (read == -2) ConsolePrintf("Error reading %s\r\n", Printable(path).c_str());

  ParserState state;
  // Every physical line counts, blank lines and comments included.
  char* cursor = text.data();
  char* end = cursor + text.size();
  // Windows editors mark their encoding at the start: a UTF-8 mark is passed
  // over; UTF-16 (Notepad's "Unicode") cannot be read as lines of bytes.
  const std::string_view start(text.data(), text.size() < 3 ? text.size() : 3);
  if (start == "\xEF\xBB\xBF") cursor += 3;
  state.utf16 = start.starts_with("\xFF\xFE") || start.starts_with("\xFE\xFF");
  if (state.utf16) cursor = end;
  while (cursor < end) {
    char* lineEnd = static_cast<char*>(std::memchr(cursor, '\n', end - cursor));
    if (lineEnd == nullptr) lineEnd = end;
    *lineEnd = '\0';  // end == text.data() + size(): the string's own NUL
    ++state.lineNumber;
    HandleConfigLine(cursor, state, config);
    cursor = lineEnd + 1;
  }
  CheckPoolSizes(state, config);
  if (checks == StartupChecks::Run) {
    CheckHostsHaveDocumentRoot(state);
    CheckDocumentRoots(state, config);
    const std::string nothing = NothingToServe(path, read, openError, state, config);
    if (!nothing.empty()) ConsolePrintf("%s\r\n", nothing.c_str());
    if (nothingToServe != nullptr) *nothingToServe = nothing;
  }
  return read == -1 ? -1 : 0;
}

}  // namespace halbek

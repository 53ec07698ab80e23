// The FastCGI directives: FastCGI, FastCGISpawn and FastCGIIndex.
#include <string>
#include <string_view>

#include "config/ascii.h"
#include "config/parser_values.h"
#include "config/printable.h"
#include "platform/console.h"
#include "platform/socket.h"

namespace halbek {
namespace {

// "unix:/path" (a socket path of at most 107 bytes, what the system takes),
// or "host:port" with a port from 1 to 65535 ("[::1]:9000" for IPv6).
bool IsFastCgiAddress(std::string_view address) {
  constexpr std::string_view kUnixPrefix = "unix:";
  constexpr std::size_t kMaxSocketPath = 107;
  if (address.starts_with(kUnixPrefix)) {
    const std::string_view path = address.substr(kUnixPrefix.size());
    return !path.empty() && path.size() <= kMaxSocketPath;
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos && !(host.starts_with('[') && host.ends_with(']'))) return false;
  long long port = 0;
  const std::string_view digits = address.substr(colon + 1);
  return !digits.empty() && digits[0] != '+' && digits[0] != '-' && ParseWholeNumber(digits, port) && port >= 1 &&
         port <= 65535;
}

// Whether text is a FastCGI extension: a '.' and a name without dots or slashes.
bool IsFastCgiExtension(std::string_view extension) {
  return extension.size() >= 2 && extension[0] == '.' && extension.find_first_of("./\\", 1) == std::string_view::npos;
}

}  // namespace

// FastCGI .ext address: at server level, or for the open NewServer block.
void ApplyFastCgi(const char* name, const char* value, const ParserState& state, ServerConfig& config) {
  FastCgiEntry entry;
  if (!SplitPair(state, name, value, entry.extension, entry.address)) return;
  const std::string_view extension(entry.extension);
  if (entry.address.empty() || entry.address.find_first_of(" \t") != std::string::npos) {
    ConsolePrintf("Error Line[%d]: %s needs an extension and one address (unix:/path or host:port); the line is ignored\r\n",
                  state.lineNumber, name);
    return;
  }
  if (!IsFastCgiExtension(extension)) {
    ConsolePrintf("Error Line[%d]: %s extension %s must be a '.' and a name; the line is ignored\r\n",
                  state.lineNumber, name, Printable(entry.extension).c_str());
    return;
  }
  if (!kUnixStreamSockets && entry.address.starts_with("unix:")) {
    ConsolePrintf("Error Line[%d]: %s address %s: this system has no Unix sockets; the line is ignored\r\n",
                  state.lineNumber, name, Printable(entry.address).c_str());
    return;
  }
  if (!IsFastCgiAddress(entry.address)) {
    ConsolePrintf("Error Line[%d]: %s address %s must be unix:/path or host:port; the line is ignored\r\n",
                  state.lineNumber, name, Printable(entry.address).c_str());
    return;
  }
  if (state.inNewServer != 0) {
    if (state.currentServer != nullptr) state.currentServer->fastcgi.push_back(std::move(entry));
    return;
  }
  config.fastcgi.push_back(std::move(entry));
}

// FastCGISpawn .ext program count: at server level, or for the open NewServer
// block. The program is the words between, as a CGI handler's command is.
void ApplyFastCgiSpawn(const char* name, const char* value, const ParserState& state, ServerConfig& config) {
  FastCgiEntry entry;
  std::string rest;
  if (!SplitPair(state, name, value, entry.extension, rest)) return;
  const std::size_t last = rest.find_last_of(" \t");
  long long count = 0;
  if (last == std::string::npos || !ParseWholeNumber(rest.substr(last + 1), count) || count < 1 ||
      count > kMaxSpawnedResponders) {
    ConsolePrintf("Error Line[%d]: %s needs an extension, a program and a count from 1 to %d; the line is ignored\r\n",
                  state.lineNumber, name, kMaxSpawnedResponders);
    return;
  }
  if (!IsFastCgiExtension(entry.extension)) {
    ConsolePrintf("Error Line[%d]: %s extension %s must be a '.' and a name; the line is ignored\r\n",
                  state.lineNumber, name, Printable(entry.extension).c_str());
    return;
  }
  entry.program = TrimBlanks(std::string_view(rest).substr(0, last));
  entry.spawnCount = static_cast<int>(count);
  if (state.inNewServer != 0) {
    if (state.currentServer != nullptr) state.currentServer->fastcgi.push_back(std::move(entry));
    return;
  }
  config.fastcgi.push_back(std::move(entry));
}

// FastCGIIndex file: a name in the document root, at server level or per block.
void ApplyFastCgiIndex(const char* name, const char* value, const ParserState& state, ServerConfig& config) {
  const std::string_view file(value);
  if (file.find_first_of("/\\ \t") != std::string_view::npos || file.starts_with('.')) {
    ConsolePrintf("Error Line[%d]: %s %s must be one file name; the line is ignored\r\n", state.lineNumber, name,
                  Printable(value).c_str());
    return;
  }
  if (state.inNewServer != 0) {
    if (state.currentServer != nullptr) state.currentServer->fastcgiIndex = value;
    return;
  }
  config.fastcgiIndex = value;
}

}  // namespace halbek

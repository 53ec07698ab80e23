// The configuration file parser and the shared line splitter.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// Where a virtual host's DocumentRoot was set, for the checks after the last line.
struct DocumentRootLine {
  const ServerBlock* block;
  std::size_t host;  // index in block->virtualHosts
  int lineNumber;
};

// The nesting state of one parse.
struct ParserState {
  int lineNumber = 0;
  int skippedLines = 0;
  int namedLines = 0;  // lines that held a name, known or not
  bool utf16 = false;  // the file is UTF-16 text, which is not read
  int inNewServer = 0;
  int inVirtualHost = 0;
  // Targets of the open blocks; null when the block was not opened (a
  // misplaced or valueless opening line), so its lines apply nowhere.
  ServerBlock* currentServer = nullptr;
  VirtualHost* currentVirtualHost = nullptr;
  // Lines of the pool sizes that took effect (0: the default), for the check
  // of the two against each other.
  int minThreadPoolSizeLine = 0;
  int maxThreadPoolSizeLine = 0;
  std::vector<DocumentRootLine> documentRoots;
  // Where each virtual host was opened (lineNumber: that line).
  std::vector<DocumentRootLine> virtualHostLines;
  // Set by the first CompressTypes line, which replaces the default list;
  // later lines add to it.
  bool compressTypesGiven = false;
};

// Checks a directive against the nesting state; prints at most one message.
// 0 when in order, 1 after a message.
int CheckDirective(const ParserState& state, DirectiveLevel level, ValueRule rule,
                   const char* value, const char* name);

// After the file: a warning for each virtual host without a DocumentRoot and
// for each DocumentRoot that is not a directory; the one line of a
// configuration that serves nothing (empty when it serves).
void CheckHostsHaveDocumentRoot(const ParserState& state);
void CheckDocumentRoots(const ParserState& state, const ServerConfig& config);
std::string NothingToServe(const std::string& path, int read, int openError, const ParserState& state,
                           const ServerConfig& config);

enum class StartupChecks { Run, Skip };

// Parses fileName into config. -1 when the file cannot be opened, else 0.
// After the last line it checks what only the whole file shows (pool sizes
// against each other). With StartupChecks::Run it also warns about document
// roots that do not exist and, when the configuration serves nothing, prints
// one line saying why, naming the file; that text (without its line end) goes
// to *nothingToServe too, which is left empty otherwise.
int ParseConfigFile(const char* fileName, ServerConfig& config = serverConfig,
                    StartupChecks checks = StartupChecks::Run, std::string* nothingToServe = nullptr);

// Reads the whole file into text in pieces. 0; -1 when it cannot be opened
// (the error code in *openError); -2 when a read failed (text holds what came
// before).
int ReadTextFile(const char* fileName, std::string& text, int* openError = nullptr);

// A copy of text (empty when text is null).
std::string HeapStrDup(const char* text);

}  // namespace halbek

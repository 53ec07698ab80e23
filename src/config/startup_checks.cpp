// The checks a start makes once the whole configuration file is read.
#include <string>

#include "config/parser.h"
#include "config/printable.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/system.h"

namespace halbek {

// Without a DocumentRoot every request to the host would get 404 unexplained.
void CheckHostsHaveDocumentRoot(const ParserState& state) {
  for (const DocumentRootLine& entry : state.virtualHostLines) {
    const VirtualHost& host = entry.block->virtualHosts[entry.host];
    if (!host.documentRoot.empty()) continue;
    ConsolePrintf("Warning Line[%d]: VirtualHost %s has no DocumentRoot: its requests are answered with 404\r\n",
                  entry.lineNumber, Printable(host.hostName).c_str());
  }
}

void CheckDocumentRoots(const ParserState& state, const ServerConfig& config) {
  for (const DocumentRootLine& entry : state.documentRoots) {
    const std::string path = config.serverRoot + entry.block->virtualHosts[entry.host].documentRoot;
    FileAttributes attributes;
    if (GetFileAttributes(path.c_str(), attributes) && attributes.directory) continue;
    ConsolePrintf("Warning Line[%d]: DocumentRoot %s: there is no directory %s\r\n", entry.lineNumber,
                  Printable(entry.block->virtualHosts[entry.host].documentRoot).c_str(),
                  Printable(path).c_str());
  }
}

// The one line of a configuration that serves nothing; empty when it serves.
std::string NothingToServe(const std::string& path, int read, int openError, const ParserState& state,
                           const ServerConfig& config) {
  if (read == -1) {
    return "Nothing to serve: cannot read " + Printable(path) + " (" + Printable(ErrorMessage(openError)) + ")";
  }
  if (state.utf16) {
    return "Nothing to serve: " + Printable(path) +
           " is saved as UTF-16 (\"Unicode\"); save it as UTF-8 or ANSI";
  }
  if (!config.serverBlocks.empty()) return {};
  if (state.namedLines == 0) return "Nothing to serve: " + Printable(path) + " holds no directive";
  return "Nothing to serve: " + Printable(path) + " has no <NewServer> block";
}

}  // namespace halbek

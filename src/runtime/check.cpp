#include "runtime/check.h"

#include <set>
#include <string>
#include <utility>

#include "config/command_line.h"
#include "config/config.h"
#include "config/mime_types.h"
#include "config/parser.h"
#include "config/printable.h"
#include "content/compress_cache.h"
#include "filters/filters.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/system.h"
#include "runtime/listener.h"
#include "tls/tls.h"

namespace halbek {

namespace {

int CheckErrorFiles(const ServerConfig& config) {
  if (config.errorFiles.empty()) return 0;
  const std::string path = config.serverRoot + config.errorFiles;
  FileAttributes attributes;
  if (GetFileAttributes(path.c_str(), attributes) && attributes.directory) return 0;
  ConsolePrintf("Warning: ErrorFiles %s: there is no directory %s\r\n", Printable(config.errorFiles).c_str(),
                Printable(path).c_str());
  return 1;
}

// The first compressed answer makes the cache's directory (and those above it)
// when missing, as this does; without it files are compressed for each answer.
int CheckCompressCache(const ServerConfig& config) {
  if (config.compressCache.empty()) return 0;
  const std::string directory = config.serverRoot + config.compressCache;
  CompressCache cache(directory, static_cast<std::uint64_t>(config.compressCacheSizeMb) * 1024 * 1024);
  const int error = cache.Open();
  if (error == 0) return 0;
  ConsolePrintf("Warning: CompressCache %s cannot be made (%s): files are compressed for each answer\r\n",
                Printable(directory).c_str(), Printable(ErrorMessage(error)).c_str());
  return 1;
}

// A start opens each block's log once its endpoint is up; a block whose log
// cannot be opened serves nothing. (A missing log file is created, as the
// start would create it.)
int CheckAccessLogs(const ServerConfig& config) {
  int messages = 0;
  std::set<std::string> checked;
  for (const ServerBlock& block : config.serverBlocks) {
    if (block.serverLog.empty()) {
      ConsolePrintf("Error: <NewServer %s> has no ServerLog: it will not serve\r\n",
                    Printable(block.address).c_str());
      ++messages;
      continue;
    }
    if (!checked.insert(block.serverLog).second) continue;
    File log;
    if (const int error = log.OpenAppend(block.serverLog.c_str()); error != 0) {
      ConsolePrintf("Error: ServerLog %s cannot be opened for appending (%s)\r\n",
                    Printable(block.serverLog).c_str(), Printable(ErrorMessage(error)).c_str());
      ++messages;
    }
  }
  return messages;
}

// A start finds these once it opens the endpoints: a block without a virtual
// host, and a later block with an earlier one's endpoint (its bind fails).
int CheckEndpoints(const ServerConfig& config) {
  int messages = 0;
  std::set<std::pair<std::string, int>> endpoints;
  for (const ServerBlock& block : config.serverBlocks) {
    const int port = block.port != 0 ? block.port : kDefaultPort;
    if (!endpoints.insert({block.address, port}).second) {
      ConsolePrintf("Error: <NewServer %s> on port %d: an earlier block has that endpoint; this one will not serve\r\n",
                    Printable(block.address).c_str(), port);
      ++messages;
    }
    if (block.virtualHosts.empty()) {
      ConsolePrintf("Server [%s] on port %d has no VirtualHost\r\n", Printable(block.address).c_str(), port);
      ++messages;
    }
  }
  return messages;
}


}  // namespace

int TestConfiguration() {
  const std::string path = serverConfig.serverRoot + kConfigFileName;
  const long before = ConsoleLinesPrinted();
  ParseConfigFile(kConfigFileName, serverConfig, StartupChecks::Run);
  int messages = static_cast<int>(ConsoleLinesPrinted() - before);
  if (LoadMimeTypes(serverConfig.typesConfig.c_str()) != 0) ++messages;
  if (LoadFilters() != 0) ++messages;
  messages += CheckEndpoints(serverConfig);
  messages += CheckErrorFiles(serverConfig);
  messages += CheckAccessLogs(serverConfig);
  messages += CheckCompressCache(serverConfig);
  messages += LoadTlsContexts(serverConfig);  // each certificate and key loads, and they match
  if (messages == 0) {
    ConsolePrintf("The configuration in %s is fine\r\n", Printable(path).c_str());
    return 0;
  }
  ConsolePrintf("The configuration in %s drew %d message%s\r\n", Printable(path).c_str(), messages,
                messages == 1 ? "" : "s");
  return 1;
}

}  // namespace halbek

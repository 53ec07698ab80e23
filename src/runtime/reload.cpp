#include "runtime/reload.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/mime_types.h"
#include "config/parser.h"
#include "config/printable.h"
#include "platform/console.h"
#include "platform/system.h"
#include "runtime/lifecycle.h"
#include "runtime/listener.h"
#include "runtime/pool.h"
#include "tls/tls.h"

namespace halbek {

namespace {

// One change at a time: a reload and a reopen never overlap.
std::mutex changeLock;
// Set once the start-up has opened every endpoint and log; what the start-up
// wrote is seen by the changes from then on.
std::atomic<bool> changesAllowed{false};
std::mutex allowLock;
std::condition_variable allowed;

bool Contains(const std::vector<ServerBlock*>& blocks, const ServerBlock* block) {
  return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
}

// The open endpoint of the running configuration with block's address and
// port that no block of the new one has taken yet; null when there is none.
ServerBlock* FindEndpoint(ServerConfig& running, const ServerBlock& block, const std::vector<ServerBlock*>& taken) {
  for (ServerBlock& old : running.serverBlocks) {
    ServerBlock* endpoint = old.endpoint;
    if (!endpoint->socket.IsOpen() || endpoint->endpointClosing.load() || Contains(taken, endpoint)) continue;
    if (endpoint->address == block.address && endpoint->port == block.port) return endpoint;
  }
  return nullptr;
}

}  // namespace

void AllowChanges() {
  std::lock_guard lock(allowLock);
  changesAllowed.store(true, std::memory_order_release);
  allowed.notify_all();
}

bool ChangesAllowed() { return changesAllowed.load(std::memory_order_acquire); }

void WaitUntilChangesAllowed() {
  std::unique_lock lock(allowLock);
  allowed.wait(lock, [] { return changesAllowed.load(std::memory_order_acquire); });
}

bool AdoptConnection(Connection& connection, const ServerBlock* endpoint) {
  std::shared_ptr<ServerConfig> current = CurrentConfig();
  for (ServerBlock& block : current->serverBlocks) {
    if (block.endpoint == endpoint) {
      connection.server = &block;
      connection.config = std::move(current);
      return true;
    }
  }
  return false;
}

void FollowCurrentConfig(Connection& connection) {
  if (connection.config == nullptr || IsCurrentConfig(connection.config.get())) return;
  // A request under way finishes under the configuration it started with.
  const Phase phase = connection.phase;
  if (phase != Phase::kIdle && phase != Phase::kProxyHeader && phase != Phase::kHandshake) return;
  if (!AdoptConnection(connection, connection.server->endpoint)) {
    // Its endpoint is dropped: the next request is still served, under the
    // configuration the connection has, and then the connection closes.
    if (connection.requestsLeft != 0) connection.requestsLeft = 1;
    return;
  }
  // A connection that has had no request yet starts with the new limit.
  if (connection.requestsServed == 0) {
    const int most = connection.config->maxKeepAliveRequests;
    connection.requestsLeft = most < 0 ? kUnlimitedRequests : most;
    if (most == 0) connection.phase = Phase::kClosing;
  }
}

int ReopenLogs() {
  std::lock_guard lock(changeLock);
  const std::shared_ptr<ServerConfig> config = CurrentConfig();
  int failed = 0;
  for (ServerBlock& block : config->serverBlocks) {
    if (!block.logFile.IsOpen()) continue;
    if (const int error = block.logFile.ReopenAppend(block.serverLog.c_str()); error != 0) {
      ConsolePrintf("Can't reopen log file %s (%s)\r\n", Printable(block.serverLog).c_str(),
                    Printable(ErrorMessage(error)).c_str());
      ++failed;
    }
  }
  ConsoleWrite("Log files reopened\r\n");
  return failed;
}

bool ReloadConfiguration() {
  std::lock_guard lock(changeLock);
  if (stopRequested.load() != 0) return false;
  const std::string path = Printable(ProgramDirectory() + kConfigFileName);
  auto next = std::make_shared<ServerConfig>();
  next->serverRoot = ProgramDirectory();
  std::string nothing;
  if (ParseConfigFile(kConfigFileName, *next, StartupChecks::Run, &nothing) != 0 || !nothing.empty()) {
    ConsolePrintf("Reload of %s refused: the running configuration stays\r\n", path.c_str());
    return false;
  }
  LoadMimeTypes(next->typesConfig.c_str(), *next);
  // Certificates and keys are read anew; a block whose own pair fails does
  // not serve, as at a start.
  LoadTlsContexts(*next);

  const std::shared_ptr<ServerConfig> running = CurrentConfig();
  std::vector<ServerBlock*> taken;   // endpoints of the running configuration that stay
  std::vector<ServerBlock*> opened;  // blocks of the new one with an endpoint of their own
  for (ServerBlock& block : next->serverBlocks) {
    if (block.port == 0) block.port = kDefaultPort;  // as a listener would set it: CGI programs are told it
    ServerBlock* endpoint = FindEndpoint(*running, block, taken);
    if (endpoint == nullptr ? StartListening(block) != 0 : !TlsReady(block)) continue;
    if (OpenBlockLog(block) != 0) continue;
    if (endpoint != nullptr) {
      block.endpoint = endpoint;
      taken.push_back(endpoint);
    } else {
      opened.push_back(&block);
    }
  }
  if (taken.empty() && opened.empty()) {
    // Dropping next closes the endpoints it opened.
    ConsolePrintf("Reload of %s refused: no block of it could serve; the running configuration stays\r\n",
                  path.c_str());
    return false;
  }

  PublishConfig(next);
  GrowToMinimumPoolSize();
  for (ServerBlock* block : opened) {
    if (!StartEndpointThread(*block, next)) CloseEndpoint(*block);
  }
  for (ServerBlock& old : running->serverBlocks) {
    ServerBlock* endpoint = old.endpoint;
    if (endpoint->socket.IsOpen() && !endpoint->endpointClosing.load() && !Contains(taken, endpoint)) {
      CloseEndpoint(*endpoint);
    }
  }
  ConsolePrintf("Configuration reloaded from %s\r\n", path.c_str());
  return true;
}

}  // namespace halbek

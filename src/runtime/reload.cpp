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
#include "runtime/responders.h"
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

// The block of the running configuration whose open endpoint has block's
// address and port, and that no block of the new one has taken yet; null
// when there is none.
ServerBlock* FindRunningBlock(ServerConfig& running, const ServerBlock& block, const std::vector<ServerBlock*>& taken) {
  for (ServerBlock& old : running.serverBlocks) {
    ServerBlock* endpoint = old.endpoint;
    if (!endpoint->socket.IsOpen() || endpoint->endpointClosing.load() || Contains(taken, endpoint)) continue;
    if (endpoint->address == block.address && endpoint->port == block.port) return &old;
  }
  return nullptr;
}

// A block of the new configuration and the running block whose endpoint it
// takes over (null: it opens one of its own).
struct Placement {
  ServerBlock* block;
  ServerBlock* running;
};

// Opens block's access log; false after a message. A fresh endpoint is closed
// then: nobody would answer the clients in its backlog.
bool OpenLog(ServerBlock& block, bool freshEndpoint) {
  if (block.serverLog.empty()) {
    ConsolePrintf("Error: <NewServer %s> on port %d has no ServerLog: it does not serve\r\n",
                  Printable(block.address).c_str(), block.port);
  } else if (const int error = block.logFile.OpenAppend(block.serverLog.c_str()); error != 0) {
    ConsolePrintf("Can't open log file %s (%s)\r\n", Printable(block.serverLog).c_str(),
                  Printable(ErrorMessage(error)).c_str());
  } else {
    return true;
  }
  if (freshEndpoint) block.socket.Close();
  return false;
}

// Why a block of the new configuration does not serve, for the line of a
// reload that nothing of serves; empty when it serves.
std::string PlaceBlock(const Placement& placement) {
  ServerBlock& block = *placement.block;
  const std::string name = Printable(block.address) + ":" + std::to_string(block.port);
  if (!TlsReady(block)) return name + " has no usable certificate";
  if (placement.running == nullptr && StartListening(block) != 0) return name + " cannot be opened";
  if (!OpenLog(block, placement.running == nullptr)) return name + " has no access log";
  return {};
}

void Refuse(const std::string& path, const std::string& why) {
  ConsolePrintf("Reload of %s refused: %s; the running configuration stays\r\n", path.c_str(), why.c_str());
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
  int failed = 0;
  // Configurations that a reload replaced write their logs too while their
  // last connections finish: their files move with the current ones.
  ForEachConfigInUse([&failed](ServerConfig& config) {
    for (ServerBlock& block : config.serverBlocks) {
      if (!block.logFile.IsOpen()) continue;
      if (const int error = block.logFile.ReopenAppend(block.serverLog.c_str()); error != 0) {
        ConsolePrintf("Can't reopen log file %s (%s)\r\n", Printable(block.serverLog).c_str(),
                      Printable(ErrorMessage(error)).c_str());
        ++failed;
      }
    }
  });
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
    Refuse(path, nothing);
    return false;
  }
  LoadMimeTypes(next->typesConfig.c_str(), *next);

  const std::shared_ptr<ServerConfig> running = CurrentConfig();
  std::vector<Placement> placements;
  std::vector<ServerBlock*> claimed;  // endpoints of the running configuration that a new block takes over
  for (ServerBlock& block : next->serverBlocks) {
    if (block.port == 0) block.port = kDefaultPort;  // as a listener would set it: CGI programs are told it
    ServerBlock* old = FindRunningBlock(*running, block, claimed);
    if (old != nullptr) {
      claimed.push_back(old->endpoint);
      // A certificate or key that fails now leaves the block what it serves with.
      KeepTlsContexts(block, *old);
    }
    placements.push_back({&block, old});
  }
  // Certificates and keys are read anew; a block whose own pair fails does
  // not serve, as at a start, unless it keeps a running endpoint's.
  LoadTlsContexts(*next);

  std::vector<ServerBlock*> taken;   // endpoints of the running configuration that stay
  std::vector<ServerBlock*> opened;  // blocks of the new one with an endpoint of their own
  std::string why;
  for (const Placement& placement : placements) {
    if (std::string reason = PlaceBlock(placement); !reason.empty()) {
      why += (why.empty() ? "" : ", ") + reason;
      continue;
    }
    if (placement.running != nullptr) {
      placement.block->endpoint = placement.running->endpoint;
      taken.push_back(placement.running->endpoint);
    } else {
      opened.push_back(placement.block);
    }
  }
  if (taken.empty() && opened.empty()) {
    // Dropping next closes the endpoints it opened.
    Refuse(path, "no block of it could serve (" + why + ")");
    return false;
  }

  StartSpawnedResponders(*next);
  PublishConfig(next);
  EndUnusedResponders(*next);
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

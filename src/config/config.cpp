#include "config/config.h"

#include <functional>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace halbek {

ServerConfig serverConfig;

namespace {

// Lives as long as any use of a configuration (see CurrentConfig): the
// current slot is one, each connection and each batch of held log lines
// another. The last use of a configuration that is no longer current closes
// its logs: nothing can write to them any more, whatever else still holds
// the configuration itself (the listener of an endpoint it opened, the
// retired list, the start-up configuration's static storage).
struct ConfigUse {
  std::shared_ptr<ServerConfig> owner;
  std::list<ConfigUse*>::iterator entry;
  ~ConfigUse();
};

// Every configuration in use, for the log reopen; guarded by usesLock.
std::mutex usesLock;
std::list<ConfigUse*> uses;

ConfigUse::~ConfigUse() {
  std::lock_guard lock(usesLock);
  uses.erase(entry);
  for (ServerBlock& block : owner->serverBlocks) block.logFile.Close();
}

// A use of owner: the configuration itself, with the use as its control block.
std::shared_ptr<ServerConfig> NewUse(std::shared_ptr<ServerConfig> owner) {
  ServerConfig* config = owner.get();
  auto use = std::make_shared<ConfigUse>();
  use->owner = std::move(owner);
  {
    std::lock_guard lock(usesLock);
    use->entry = uses.insert(uses.end(), use.get());
  }
  return std::shared_ptr<ServerConfig>(std::move(use), config);
}

std::mutex currentLock;
// The current configuration and its own use; guarded by currentLock.
std::shared_ptr<ServerConfig> currentOwner(&serverConfig, [](ServerConfig*) {});
std::shared_ptr<ServerConfig> current = NewUse(currentOwner);
std::atomic<const ServerConfig*> currentRaw{&serverConfig};
// Replaced configurations that may still be read (see PublishConfig).
std::vector<std::shared_ptr<ServerConfig>> retired;  // guarded by currentLock
thread_local const ServerConfig* threadConfig = nullptr;

}  // namespace

std::shared_ptr<ServerConfig> CurrentConfig() {
  std::lock_guard lock(currentLock);
  return current;
}

void PublishConfig(std::shared_ptr<ServerConfig> config) {
  std::shared_ptr<ServerConfig> use = NewUse(config);
  {
    std::lock_guard lock(currentLock);
    // A thread that reads the current configuration without holding it (to
    // look up a pool limit) is done long before the next reload: a replaced
    // configuration goes at the first reload after its last holder let go.
    std::erase_if(retired, [](const std::shared_ptr<ServerConfig>& old) { return old.use_count() == 1; });
    retired.push_back(std::move(currentOwner));
    currentOwner = std::move(config);
    current.swap(use);
    currentRaw.store(current.get());
  }
  // use now holds the replaced configuration's slot; letting go of it may
  // close that configuration's logs, which takes usesLock: never under
  // currentLock.
}

void ForEachConfigInUse(const std::function<void(ServerConfig&)>& visit) {
  std::lock_guard lock(usesLock);
  for (ConfigUse* use : uses) visit(*use->owner);
}

const ServerConfig& Config() {
  const ServerConfig* config = threadConfig;
  return config != nullptr ? *config : *currentRaw.load();
}

bool IsCurrentConfig(const ServerConfig* config) { return currentRaw.load() == config; }

ConfigScope::ConfigScope(const ServerConfig* config) : previous_(threadConfig) {
  if (config != nullptr) threadConfig = config;
}

ConfigScope::~ConfigScope() { threadConfig = previous_; }

}  // namespace halbek

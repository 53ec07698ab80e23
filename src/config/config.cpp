#include "config/config.h"

#include <mutex>
#include <utility>
#include <vector>

namespace halbek {

ServerConfig serverConfig;

namespace {

std::mutex currentLock;
std::shared_ptr<ServerConfig> current(&serverConfig, [](ServerConfig*) {});  // guarded by currentLock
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
  std::lock_guard lock(currentLock);
  // A thread that reads the current configuration without holding it (to
  // look up a pool limit) is done long before the next reload: a replaced
  // configuration goes at the first reload after its last holder let go.
  std::erase_if(retired, [](const std::shared_ptr<ServerConfig>& old) { return old.use_count() == 1; });
  retired.push_back(std::move(current));
  current = std::move(config);
  currentRaw.store(current.get());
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

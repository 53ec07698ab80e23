#include "runtime/lifecycle.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/console.h"
#include "platform/system.h"
#include "runtime/listener.h"
#include "runtime/pool.h"

namespace halbek {

std::atomic<int> stopRequested{0};

namespace {

// Listener threads are counted so that the entries can wait for them with or
// without a time limit; every configured block gets one (no fixed table).
std::vector<std::thread> listenerThreads;
std::mutex listenerMutex;
std::condition_variable listenerEnded;
int listenersRunning = 0;
bool endpointOpened = false;  // the newest listener has tried its endpoint

}  // namespace

int SetWorkingDirectory(std::string& programPath) {
  const auto slash = programPath.rfind('/');
  if (slash == std::string::npos) return 0;
  programPath.resize(slash + 1);
  if (programPath.size() >= kServerRootSize) return 1;
  ChangeDirectory(programPath.c_str());
  serverConfig.serverRoot = programPath;
  return 0;
}

void StopAllListeners(bool printDots) {
  stopRequested.store(1);
  // No worker may accept on a socket once it is closed.
  StopAcceptingInPool();
  for (auto& block : serverConfig.serverBlocks) {
    block.socket.ShutdownBoth();
    block.socket.Close();
    if (printDots) ConsoleWrite(".");
  }
}

int StartListenerThreads() {
  int started = 0;
  for (auto& block : serverConfig.serverBlocks) {
    {
      std::lock_guard lock(listenerMutex);
      ++listenersRunning;
      endpointOpened = false;
    }
    try {
      listenerThreads.emplace_back([&block] {
        ListenerThread(block, [] {
          std::lock_guard lock(listenerMutex);
          endpointOpened = true;
          listenerEnded.notify_all();
        });
        std::lock_guard lock(listenerMutex);
        --listenersRunning;
        endpointOpened = true;
        listenerEnded.notify_all();
      });
      ++started;
    } catch (const std::system_error&) {
      std::lock_guard lock(listenerMutex);
      --listenersRunning;
      continue;
    }
    // Blocks open their endpoints one after another, in file order, so that
    // of two blocks on one port it is always the later one that is refused.
    std::unique_lock lock(listenerMutex);
    listenerEnded.wait(lock, [] { return endpointOpened; });
  }
  return started;
}

bool WaitForListenerThreads(int timeoutMs) {
  {
    std::unique_lock lock(listenerMutex);
    auto allEnded = [] { return listenersRunning == 0; };
    if (timeoutMs < 0) {
      listenerEnded.wait(lock, allEnded);
    } else if (!listenerEnded.wait_for(lock, std::chrono::milliseconds(timeoutMs), allEnded)) {
      return false;
    }
  }
  for (auto& thread : listenerThreads) {
    if (thread.joinable()) thread.join();
  }
  return true;
}

}  // namespace halbek

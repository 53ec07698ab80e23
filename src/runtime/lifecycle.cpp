#include "runtime/lifecycle.h"

#include <condition_variable>
#include <functional>
#include <memory>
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
std::string programDirectory;  // set once, before any other thread exists

// Counts a listener thread in and keeps it for the final join; the lock is
// held until it is kept, so no wait can miss it.
bool StartCountedThread(std::function<void()> body) {
  std::lock_guard lock(listenerMutex);
  try {
    listenerThreads.emplace_back([body = std::move(body)] {
      body();
      std::lock_guard lock(listenerMutex);
      --listenersRunning;
      endpointOpened = true;
      listenerEnded.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  ++listenersRunning;
  return true;
}

}  // namespace

int SetWorkingDirectory(std::string& programPath) {
  const auto slash = programPath.rfind('/');
  if (slash == std::string::npos) return 0;
  programPath.resize(slash + 1);
  if (programPath.size() >= kServerRootSize) return 1;
  ChangeDirectory(programPath.c_str());
  serverConfig.serverRoot = programPath;
  programDirectory = programPath;
  return 0;
}

const std::string& ProgramDirectory() { return programDirectory; }

void StopAllListeners(bool printDots) {
  stopRequested.store(1);
  // No worker may accept on a socket once it is closed.
  StopAcceptingInPool();
  // After a reload a block may take its clients from an earlier block's socket.
  for (auto& block : CurrentConfig()->serverBlocks) {
    block.endpoint->socket.ShutdownBoth();
    block.endpoint->socket.Close();
    if (printDots) ConsoleWrite(".");
  }
}

void CloseEndpoint(ServerBlock& endpoint) {
  endpoint.endpointClosing.store(true);
  StopAcceptingInPool(&endpoint);
  endpoint.socket.ShutdownBoth();
  endpoint.socket.Close();
}

bool StartEndpointThread(ServerBlock& block, std::shared_ptr<ServerConfig> holder) {
  return StartCountedThread([&block, holder = std::move(holder)] {
    AcceptLoop(block);
    block.socket.Close();
  });
}

int StartListenerThreads() {
  int started = 0;
  for (auto& block : serverConfig.serverBlocks) {
    {
      std::lock_guard lock(listenerMutex);
      endpointOpened = false;
    }
    const bool threadStarted = StartCountedThread([&block] {
      ListenerThread(block, [] {
        std::lock_guard lock(listenerMutex);
        endpointOpened = true;
        listenerEnded.notify_all();
      });
    });
    if (!threadStarted) continue;
    ++started;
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
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(listenerMutex);
    ended.swap(listenerThreads);
  }
  for (auto& thread : ended) {
    if (thread.joinable()) thread.join();
  }
  return true;
}

}  // namespace halbek

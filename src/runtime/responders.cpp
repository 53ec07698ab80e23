#include "runtime/responders.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "config/printable.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_store.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "runtime/lifecycle.h"

namespace halbek {

namespace {

// A responder that ran kSteadyRunMs and ended (some end themselves after so
// many requests) is started again at once; one that ends sooner after this
// pause, doubled at each such end in a row up to the most.
constexpr std::int64_t kSteadyRunMs = 1000;
constexpr int kFirstRestartMs = 100;
constexpr int kMostRestartMs = 10000;
// How long a start waits for new responders to listen, in all, and between looks.
constexpr std::int64_t kListenWaitMs = 10000;
constexpr int kListenLookMs = 50;
// How long ending a group waits for its watchers.
constexpr int kEndWaitMs = 5000;
// The longest Unix socket path the system takes.
constexpr std::size_t kMaxSocketPath = 107;
// What a responder writes goes to the console in lines of at most this.
constexpr std::size_t kOutputLine = 1024;
constexpr std::size_t kWatcherStack = 64 * 1024;

struct Group;

// One responder: its address, and the program now running there.
struct Member {
  Group* group = nullptr;
  int number = 0;        // from 1, for the console
  std::string address;   // as a FastCGI line names it
  std::string listenOn;  // what follows the program's -b
  ChildProcess child;    // under group->lock
};

// The responders of one FastCGISpawn line.
struct Group {
  std::string extension;
  std::string program;
  int count = 0;
  std::string environment;  // the server's own
  std::vector<std::unique_ptr<Member>> members;
  std::mutex lock;
  std::condition_variable changed;
  bool ending = false;  // under lock
  int watchers = 0;     // under lock: member threads still running

  bool Is(const FastCgiEntry& entry) const {
    return extension == entry.extension && program == entry.program && count == entry.spawnCount;
  }
};

std::mutex registryLock;
std::list<std::unique_ptr<Group>> groups;  // under registryLock
std::string privateDirectory;              // made for the first group's sockets
int groupsMade = 0;

// Hands what a responder writes to the console, one line at a time.
void RelayOutput(PipeEnd& output, const Member& member) {
  std::string line;
  char buffer[4096];
  const auto flush = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      ConsolePrintf("FastCGISpawn %s [%d]: %s\r\n", Printable(member.group->program).c_str(), member.number,
                    Printable(line).c_str());
    }
    line.clear();
  };
  for (long got; (got = output.Read(buffer, sizeof buffer, 0)) > 0;) {
    for (const char c : std::string_view(buffer, static_cast<std::size_t>(got))) {
      if (c == '\n' || line.size() == kOutputLine) flush();
      if (c != '\n') line.push_back(c);
    }
  }
  flush();
}

// A member's thread: starts its program, relays its output, and when it
// ends starts it again after a pause, until the group ends.
void WatchMember(void* argument) {
  Member& member = *static_cast<Member*>(argument);
  Group& group = *member.group;
  const std::string command = group.program + " -b " + member.listenOn;
  int pauseMs = kFirstRestartMs;
  for (;;) {
    PipeEnd output;
    std::int64_t startedMs = 0;
    {
      std::lock_guard lock(group.lock);
      if (group.ending) break;
      // A socket the one before left would keep the new one from listening.
      if (kUnixStreamSockets) RemoveFile(member.listenOn.c_str());
      PipeEnd input;  // not read: closed at once
      const int error =
          SpawnProcess(command.c_str(), "", group.environment.c_str(), input, output, member.child);
      if (error != 0) {
        ConsolePrintf("FastCGISpawn %s [%d]: cannot start it: %s\r\n", Printable(group.program).c_str(),
                      member.number, Printable(ErrorMessage(error)).c_str());
      }
      startedMs = MonotonicMs();
    }
    if (output.IsOpen()) RelayOutput(output, member);
    std::unique_lock lock(group.lock);
    member.child.Kill();  // what it started goes with it
    member.child.Release();
    if (group.ending) break;
    // At the stop every program is ended before the responders' turn comes.
    if (stopRequested.load() != 0) {
      group.changed.wait(lock, [&group] { return group.ending; });
      break;
    }
    if (MonotonicMs() - startedMs >= kSteadyRunMs) {
      pauseMs = kFirstRestartMs;
      ConsolePrintf("FastCGISpawn %s [%d] ended; it starts again\r\n", Printable(group.program).c_str(), member.number);
      continue;
    }
    ConsolePrintf("FastCGISpawn %s [%d] ended; it starts again in %d ms\r\n", Printable(group.program).c_str(),
                  member.number, pauseMs);
    if (group.changed.wait_for(lock, std::chrono::milliseconds(pauseMs), [&group] { return group.ending; })) break;
    pauseMs = std::min(pauseMs * 2, kMostRestartMs);
  }
  std::lock_guard lock(group.lock);
  --group.watchers;
  group.changed.notify_all();
}

// The address of a group's next member. false after a message.
bool ChooseAddress(Member& member, int groupNumber) {
  if (kUnixStreamSockets) {
    if (privateDirectory.empty()) {
      if (const int error = MakePrivateDirectory(privateDirectory); error != 0) {
        ConsolePrintf("FastCGISpawn: no directory for the responders' sockets: %s\r\n",
                      Printable(ErrorMessage(error)).c_str());
        return false;
      }
    }
    member.listenOn = privateDirectory + "/" + std::to_string(groupNumber) + "-" + std::to_string(member.number) + ".sock";
    if (member.listenOn.size() > kMaxSocketPath) {
      ConsolePrintf("FastCGISpawn: the socket path %s is too long\r\n", Printable(member.listenOn).c_str());
      return false;
    }
    member.address = "unix:" + member.listenOn;
    return true;
  }
  std::uint16_t port = 0;
  if (const int error = PickLoopbackPort(port); error != 0) {
    ConsolePrintf("FastCGISpawn: no loopback port: %s\r\n", Printable(ErrorMessage(error)).c_str());
    return false;
  }
  member.listenOn = "127.0.0.1:" + std::to_string(port);
  member.address = member.listenOn;
  return true;
}

// Makes and starts the responders of entry; null when that cannot be.
Group* StartGroupLocked(const FastCgiEntry& entry) {
  auto group = std::make_unique<Group>();
  group->extension = entry.extension;
  group->program = entry.program;
  group->count = entry.spawnCount;
  group->environment = EnvironmentBlock();
  const int groupNumber = ++groupsMade;
  for (int i = 1; i <= entry.spawnCount; ++i) {
    auto member = std::make_unique<Member>();
    member->group = group.get();
    member->number = i;
    if (!ChooseAddress(*member, groupNumber)) return nullptr;
    group->members.push_back(std::move(member));
  }
  Group& started = *groups.emplace_back(std::move(group));
  for (const auto& member : started.members) {
    {
      std::lock_guard lock(started.lock);
      ++started.watchers;
    }
    if (const int error = StartDetachedThread(WatchMember, member.get(), kWatcherStack); error != 0) {
      ConsolePrintf("FastCGISpawn %s [%d]: no thread to watch it: %s\r\n", Printable(started.program).c_str(),
                    member->number, Printable(ErrorMessage(error)).c_str());
      std::lock_guard lock(started.lock);
      --started.watchers;
    }
  }
  return &started;
}

// Waits until every member of the groups listens, or the wait's time is up.
void WaitUntilListening(const std::vector<Group*>& started) {
  const std::int64_t endsMs = MonotonicMs() + kListenWaitMs;
  for (const Group* group : started) {
    for (const auto& member : group->members) {
      for (;;) {
        Socket probe;
        if (ConnectStream(probe, member->address, kListenLookMs) == 0) break;
        if (MonotonicMs() >= endsMs) {
          ConsolePrintf("FastCGISpawn %s [%d] does not listen at %s yet\r\n", Printable(group->program).c_str(),
                        member->number, Printable(member->address).c_str());
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kListenLookMs));
      }
    }
  }
}

// Ends a group's responders and waits for its watchers. true when they
// ended (the record may go).
bool EndGroup(Group& group) {
  std::unique_lock lock(group.lock);
  group.ending = true;
  for (const auto& member : group.members) member->child.Kill();
  group.changed.notify_all();
  const bool ended =
      group.changed.wait_for(lock, std::chrono::milliseconds(kEndWaitMs), [&group] { return group.watchers == 0; });
  if (kUnixStreamSockets) {
    for (const auto& member : group.members) RemoveFile(member->listenOn.c_str());
  }
  return ended;
}

// Every FastCGISpawn entry of config, with f.
template <typename Configuration, typename F>
void ForEachSpawnEntry(Configuration& config, F f) {
  for (auto& entry : config.fastcgi) {
    if (entry.spawnCount > 0) f(entry);
  }
  for (auto& block : config.serverBlocks) {
    for (auto& entry : block.fastcgi) {
      if (entry.spawnCount > 0) f(entry);
    }
  }
}

}  // namespace

void StartSpawnedResponders(ServerConfig& config) {
  std::lock_guard registry(registryLock);
  std::vector<Group*> started;
  ForEachSpawnEntry(config, [&started](FastCgiEntry& entry) {
    Group* group = nullptr;
    for (const auto& running : groups) {
      if (!running->ending && running->Is(entry)) group = running.get();
    }
    if (group == nullptr) {
      group = StartGroupLocked(entry);
      if (group == nullptr) return;
      started.push_back(group);
    }
    entry.members.clear();
    for (const auto& member : group->members) entry.members.push_back(member->address);
  });
  WaitUntilListening(started);
}

void EndUnusedResponders(const ServerConfig& config) {
  std::lock_guard registry(registryLock);
  for (auto at = groups.begin(); at != groups.end();) {
    bool used = false;
    ForEachSpawnEntry(config, [&](const FastCgiEntry& entry) { used |= (*at)->Is(entry); });
    if (used) {
      ++at;
      continue;
    }
    if (EndGroup(**at)) {
      at = groups.erase(at);
    } else {
      (void)at->release();  // a watcher still runs: its record stays
      at = groups.erase(at);
    }
  }
}

void EndSpawnedResponders() {
  std::lock_guard registry(registryLock);
  bool allEnded = true;
  for (auto& group : groups) {
    if (!EndGroup(*group)) {
      (void)group.release();  // a watcher still runs: its record stays
      allEnded = false;
    }
  }
  groups.clear();
  if (allEnded && !privateDirectory.empty()) {
    RemoveEmptyDirectory(privateDirectory.c_str());
    privateDirectory.clear();
  }
}

}  // namespace halbek

#include "platform/poller.h"

#include "platform/win32/wide.h"
// After winsock2.h (through wide.h).
#include <ws2tcpip.h>

#include <cstdint>
#include <new>
#include <unordered_map>
#include <vector>

// WSAPoll over the watched set. It cannot wait on an event, so the waker is a
// loopback datagram socket connected to itself, always in the polled set:
// Wake (and a new watch while a Wait is under way) sends it one byte.
// The polled array is kept from one poll to the next: a change to a watch is
// noted, and only the noted sockets are brought up to date before the next
// poll, so that a change costs its own entry, never a copy of the whole set.
// A socket leaves the set when it is reported (one-shot) and Rearm puts it
// back.
namespace halbek {

namespace {

// Every watch gets a new number: a poll's result counts only for the watch it
// was made for, never for a later one on a reused socket value.
struct Watched {
  void* key;
  std::uint64_t generation;
  short events;
};

class Exclusive {
 public:
  explicit Exclusive(SRWLOCK& lock) : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
  ~Exclusive() { ::ReleaseSRWLockExclusive(&lock_); }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  SRWLOCK& lock_;
};

// What a poll looks for: bytes, and with them the peer's close; or room to
// send. Errors and hang-ups are reported whether asked for or not.
constexpr short kReadable = POLLRDNORM;
constexpr short kWritable = POLLWRNORM;

struct PollSet {
  SRWLOCK lock = SRWLOCK_INIT;
  SOCKET waker = INVALID_SOCKET;
  std::unordered_map<SOCKET, Watched> watched;  // what is watched now
  std::vector<SOCKET> changed;  // watched, rearmed or forgotten since the array was brought up to date
  std::uint64_t nextGeneration = 1;
  bool polling = false;    // a Wait is in WSAPoll with the array
  bool signalled = false;  // the waker holds a byte not yet drained
  bool wakeAsked = false;  // Wake was called: the Wait returns
  // The polled array: entry 0 is the waker. Changed only under the lock
  // while no Wait polls it; the waiting thread polls it without the lock.
  std::vector<WSAPOLLFD> entries;
  std::vector<std::uint64_t> generations;
  std::unordered_map<SOCKET, std::size_t> place;  // the entry of each polled socket

  ~PollSet() {
    if (waker != INVALID_SOCKET) ::closesocket(waker);
  }

  // Under the lock: the Wait under way returns from WSAPoll.
  void SignalLocked() {
    if (!polling || signalled) return;
    const char byte = 0;
    if (::send(waker, &byte, 1, 0) == 1) signalled = true;
  }

  void DrainLocked() {
    char bytes[64];
    while (::recv(waker, bytes, sizeof bytes, 0) > 0) {
    }
    signalled = false;
  }

  bool Put(SOCKET s, void* key, short events) {
    if (s == INVALID_SOCKET) return false;
    Exclusive hold(lock);
    try {
      changed.push_back(s);
      watched.insert_or_assign(s, Watched{key, nextGeneration++, events});
    } catch (const std::bad_alloc&) {
      return false;
    }
    SignalLocked();  // the Wait under way must poll the socket too
    return true;
  }

  // Under the lock, not polling: the array as the watches are now.
  bool BringUpToDateLocked() {
    try {
      if (entries.empty()) {
        entries.push_back(WSAPOLLFD{waker, kReadable, 0});
        generations.push_back(0);
      }
      for (const SOCKET s : changed) {
        const auto watch = watched.find(s);
        const auto at = place.find(s);
        if (watch != watched.end()) {
          const WSAPOLLFD entry{s, watch->second.events, 0};
          if (at != place.end()) {
            entries[at->second] = entry;
            generations[at->second] = watch->second.generation;
          } else {
            place.emplace(s, entries.size());
            entries.push_back(entry);
            generations.push_back(watch->second.generation);
          }
        } else if (at != place.end()) {
          // The last entry takes the place of the one that leaves.
          const std::size_t i = at->second;
          place.erase(at);
          if (i + 1 != entries.size()) {
            entries[i] = entries.back();
            generations[i] = generations.back();
            place[entries[i].fd] = i;
          }
          entries.pop_back();
          generations.pop_back();
        }
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    changed.clear();
    for (WSAPOLLFD& entry : entries) entry.revents = 0;
    return true;
  }

  // Under the lock: the watch the entry was polled for is still the one in
  // place (not forgotten, not watched again since).
  bool CurrentLocked(std::size_t i) const {
    const auto found = watched.find(entries[i].fd);
    return found != watched.end() && found->second.generation == generations[i];
  }
};

PollSet* SetOf(std::intptr_t handle) { return reinterpret_cast<PollSet*>(handle); }

// A datagram socket bound to a loopback port and connected to itself: only
// it can send to itself. Non-blocking, so that neither Wake nor the drain waits.
SOCKET NewWaker() {
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
    s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, 0);
    if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) return s;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  u_long on = 1;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&self), length) != 0 || ::ioctlsocket(s, FIONBIO, &on) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

bool IsSocket(SOCKET s) {
  int type = 0;
  int length = sizeof type;
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

}  // namespace

Poller::~Poller() {
  delete SetOf(handle_);
}

bool Poller::Open() {
  if (handle_ >= 0) return true;
  auto* set = new (std::nothrow) PollSet;
  if (set == nullptr) return false;
  set->waker = NewWaker();
  if (set->waker == INVALID_SOCKET) {
    delete set;
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(set);
  waker_ = static_cast<std::intptr_t>(set->waker);
  return true;
}

bool Poller::Watch(Socket& socket, void* key, IoWait what) {
  if (handle_ < 0) return false;
  return SetOf(handle_)->Put(static_cast<SOCKET>(socket.NativeHandle()), key,
                             what == IoWait::kWritable ? kWritable : kReadable);
}

bool Poller::Rearm(Socket& socket, void* key, IoWait what) { return Watch(socket, key, what); }

// WSAPoll reports a socket once per watch: Follow is a watch like the others.
bool Poller::Follow(Socket& socket, void* key, IoWait what, bool) { return Watch(socket, key, what); }

void Poller::Forget(Socket& socket) {
  if (handle_ < 0) return;
  PollSet& set = *SetOf(handle_);
  const auto s = static_cast<SOCKET>(socket.NativeHandle());
  if (s == INVALID_SOCKET) return;
  // The Wait under way may still poll the socket; what it finds is dropped,
  // its watch being gone, and the entry leaves before the next poll.
  Exclusive hold(set.lock);
  if (set.watched.erase(s) == 0) return;
  try {
    set.changed.push_back(s);
  } catch (const std::bad_alloc&) {
    set.watched.emplace(s, Watched{nullptr, 0, 0});  // a stale entry, never reported
  }
}

int Poller::Wait(void** keys, int capacity, int timeoutMs) {
  if (handle_ < 0 || capacity <= 0) return -1;
  PollSet& set = *SetOf(handle_);
  const ULONGLONG deadline = timeoutMs >= 0 ? ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs) : 0;
  for (;;) {
    {
      Exclusive hold(set.lock);
      if (set.wakeAsked) {
        set.wakeAsked = false;
        return 0;
      }
      if (!set.BringUpToDateLocked()) return -1;
      set.polling = true;
    }
    int waitMs = -1;
    if (timeoutMs >= 0) {
      const ULONGLONG now = ::GetTickCount64();
      waitMs = now < deadline ? static_cast<int>(deadline - now) : 0;
    }
    const int ready = ::WSAPoll(set.entries.data(), static_cast<ULONG>(set.entries.size()), waitMs);

    Exclusive hold(set.lock);
    set.polling = false;
    // Also a byte that came late, after an earlier drain.
    if (set.signalled || set.entries[0].revents != 0) set.DrainLocked();
    // A socket closed while the poll ran (the caller forgets, then closes,
    // whenever it likes) may fail the whole poll instead of coming back as
    // POLLNVAL. The poll is then taken again with the set as it is now; only
    // a failure with every entry still current is an error.
    if (ready == SOCKET_ERROR) {
      bool stale = false;
      for (std::size_t i = 1; i < set.entries.size(); ++i) {
        if (!set.CurrentLocked(i)) {
          stale = true;
        } else if (!IsSocket(set.entries[i].fd)) {
          set.entries[i].revents = POLLNVAL;  // closed unforgotten: its receive fails
          stale = true;
        }
      }
      if (!stale) return -1;
    }
    int count = 0;
    for (std::size_t i = 1; i < set.entries.size() && count < capacity; ++i) {
      if (set.entries[i].revents == 0 || !set.CurrentLocked(i)) continue;
      const SOCKET s = set.entries[i].fd;
      try {
        set.changed.push_back(s);
      } catch (const std::bad_alloc&) {
        break;  // reported by a later poll
      }
      keys[count++] = set.watched.find(s)->second.key;
      set.watched.erase(s);  // one-shot: watched again after Rearm
    }
    // A Wake before this point is answered by this return.
    if (count > 0 || set.wakeAsked) {
      set.wakeAsked = false;
      return count;
    }
    if (timeoutMs >= 0 && ::GetTickCount64() >= deadline) return 0;
    // Woken for a change to the set, or only stale entries were ready: poll
    // the set as it is now.
  }
}

void Poller::Wake() {
  if (handle_ < 0) return;
  PollSet& set = *SetOf(handle_);
  Exclusive hold(set.lock);
  set.wakeAsked = true;
  set.SignalLocked();
}

}  // namespace halbek

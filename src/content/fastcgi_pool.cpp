/*
 * Keeps, for each responder address, its idle sockets, a count of open places and a
 * first-in-first-out queue of waiters, all guarded by one mutex. Acquire hands out an idle socket,
 * or a new place while under the limit, only when nobody is queued; otherwise it appends the
 * waiter. PutBack, Drop and Cancel return places and call GrantLocked, which gives them to the
 * oldest waiters. A waiter with a connection is woken through the hook set by SetResponderWakeUp;
 * one without is woken through freed_, on which AwaitPlace blocks. In both cases Collect then
 * takes what was granted.
 */
#include "content/fastcgi_pool.h"

#include <chrono>

#include "content/fastcgi.h"

namespace halbek {

namespace {

// Null until SetResponderWakeUp is called; while it is null, every grant falls back to notifying
// freed_.
void (*wakeUpHook)(Connection& connection) = nullptr;

}  // namespace

bool ResponderPool::Acquire(const std::string& address, int limit, ResponderWaiter* waiter, Socket& socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  ResponderAddress& slot = Find(address);
  // The limit is refreshed on every call, so a reloaded limit applies from the next request;
  // PutBack closes the surplus connections while open stays above it.
  slot.limit = limit;
  // A caller may take a place directly only when the queue is empty; otherwise it would overtake
  // older waiters.
  if (slot.first == nullptr) {
    if (!slot.idle.empty()) {
      socket = std::move(slot.idle.back());
      slot.idle.pop_back();
      return true;
    }
    if (slot.open < slot.limit) {
      // A new place: socket is not touched here, and the caller opens a connection in it.
      ++slot.open;
      return true;
    }
  }
  if (waiter == nullptr) return false;
  waiter->slot = &slot;
  waiter->queued = true;
  waiter->next = nullptr;
  (slot.last == nullptr ? slot.first : slot.last->next) = waiter;
  slot.last = waiter;
  return false;
}

bool ResponderPool::Collect(ResponderWaiter& waiter, Socket& socket, bool leave) {
  std::lock_guard<std::mutex> lock(mutex_);
  // GrantLocked sets granted under this same lock, so testing and taking it here cannot race a
  // grant.
  if (waiter.granted) {
    waiter.granted = false;
    socket = std::move(waiter.socket);
    return true;
  }
  if (leave) LeaveLocked(waiter);
  return false;
}

void ResponderPool::AwaitPlace(ResponderWaiter& waiter, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns once a grant arrives or Cancel has taken the waiter out, or on time-out; the caller
  // learns which by calling Collect.
  const auto placed = [&waiter] { return waiter.granted || !waiter.queued; };
  if (timeoutMs <= 0) {
    freed_.wait(lock, placed);
  } else {
    freed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), placed);
  }
}

void ResponderPool::Cancel(ResponderWaiter& waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  LeaveLocked(waiter);
  // A place that was granted but never collected must not be lost. An idle socket goes back to
  // idle, a new-place grant returns its count, and the next waiter is served.
  if (!waiter.granted) return;
  waiter.granted = false;
  ResponderAddress& slot = *waiter.slot;
  if (waiter.socket.IsOpen()) {
    slot.idle.push_back(std::move(waiter.socket));
  } else {
    --slot.open;
  }
  GrantLocked(slot);
}

void ResponderPool::PutBack(const std::string& address, Socket& socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  ResponderAddress& slot = Find(address);
  if (slot.open > slot.limit) {  // a reload lowered the limit
    socket.Close();
    --slot.open;
  } else {
    slot.idle.push_back(std::move(socket));
  }
  GrantLocked(slot);
}

void ResponderPool::Drop(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  ResponderAddress& slot = Find(address);
  // Frees the counted place of a connection that was closed or never opened.
  --slot.open;
  GrantLocked(slot);
}

ResponderAddress& ResponderPool::Find(const std::string& address) {
  for (ResponderAddress& slot : addresses_) {
    if (slot.address == address) return slot;
  }
  ResponderAddress& slot = addresses_.emplace_back();
  slot.address = address;
  return slot;
}

void ResponderPool::LeaveLocked(ResponderWaiter& waiter) {
  if (!waiter.queued) return;
  waiter.queued = false;
  ResponderAddress& slot = *waiter.slot;
  ResponderWaiter* before = nullptr;
  // Walks the queue to unlink the waiter; before tracks its predecessor, so the tail moves back
  // when the waiter was last.
  for (ResponderWaiter* at = slot.first; at != nullptr; before = at, at = at->next) {
    if (at != &waiter) continue;
    (before == nullptr ? slot.first : before->next) = waiter.next;
    if (slot.last == &waiter) slot.last = before;
    break;
  }
  waiter.next = nullptr;
}

void ResponderPool::GrantLocked(ResponderAddress& slot) {
  bool workerWaits = false;
  // Serves waiters while there is a place. For example, with limit 2, open 2 and three waiters,
  // one PutBack lets the first waiter take the idle socket; open stays 2 and the loop stops.
  while (slot.first != nullptr && (!slot.idle.empty() || slot.open < slot.limit)) {
    ResponderWaiter& waiter = *slot.first;
    slot.first = waiter.next;
    if (slot.first == nullptr) slot.last = nullptr;
    waiter.next = nullptr;
    waiter.queued = false;
    waiter.granted = true;
    if (!slot.idle.empty()) {
      waiter.socket = std::move(slot.idle.back());
      slot.idle.pop_back();
    } else {
      ++slot.open;
    }
    if (waiter.connection != nullptr && wakeUpHook != nullptr) {
      wakeUpHook(*waiter.connection);
    } else {
      workerWaits = true;
    }
  }
  // One notify_all covers the whole batch; each blocked worker rechecks its own flags.
  if (workerWaits) freed_.notify_all();
}

ResponderPool& Pool() {
  static ResponderPool* pool = new ResponderPool;  // lives to the process's end, past every worker
  return *pool;
}

void SetResponderWakeUp(void (*wakeUp)(Connection& connection)) { wakeUpHook = wakeUp; }

}  // namespace halbek

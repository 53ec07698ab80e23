// The worker pool's own state and steps, shared by its files: pool.cpp (the
// queue, the workers' loop and the pool's life), poll_slot.cpp (parking and
// the poll slot), accepting.cpp (listening sockets the workers accept on) and
// request_cycle.cpp (serving a connection). All of it is guarded by
// queueLock unless said otherwise.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "http/connection.h"
#include "platform/poller.h"
#include "runtime/timed_waits.h"

namespace halbek::pool {

// Connections the poller reports per wait, at most.
inline constexpr int kPollBatch = 64;


// A first-in-first-out chain through Connection::next.
struct Chain {
  Connection* head = nullptr;
  Connection* tail = nullptr;
  int count = 0;

  void Push(Connection* connection) {
    connection->next = nullptr;
    if (tail == nullptr) {
      head = connection;
    } else {
      tail->next = connection;
    }
    tail = connection;
    ++count;
  }
  Connection* Pop() {
    Connection* connection = head;
    if (connection == nullptr) return nullptr;
    head = connection->next;
    if (head == nullptr) tail = nullptr;
    connection->next = nullptr;
    --count;
    return connection;
  }
};

// Parked connections of one kind of wait. Every wait of a kind lasts as long,
// so the list is in the order the waits end: only its head is ever due first.
struct ParkedList {
  Connection* head = nullptr;
  Connection* tail = nullptr;

  void Append(Connection* connection) {
    connection->previous = tail;
    connection->next = nullptr;
    if (tail == nullptr) {
      head = connection;
    } else {
      tail->next = connection;
    }
    tail = connection;
  }
  void Remove(Connection* connection) {
    (connection->previous != nullptr ? connection->previous->next : head) = connection->next;
    (connection->next != nullptr ? connection->next->previous : tail) = connection->previous;
    connection->previous = connection->next = nullptr;
  }
};

// A block's listening socket while the workers accept on it. It lives in its
// listener thread's frame (AcceptInPool), which it leaves only once given
// back. Guarded by queueLock; its socket is used without the lock by the one
// worker accepting on it.
struct Listening {
  ServerBlock* block = nullptr;
  Listening* next = nullptr;
  int given = -1;          // what AcceptInPool returns once given back
  bool accepting = false;  // a worker has it from the poller and is taking its clients
};

// A poller key is a Connection*, or a Listening* with its lowest bit set.
static_assert(alignof(Connection) > 1 && alignof(Listening) > 1);
inline void* KeyOf(Listening* listening) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(listening) | 1);
}
inline Listening* ListeningOf(void* key) {
  const auto bits = reinterpret_cast<std::uintptr_t>(key);
  return (bits & 1) != 0 ? reinterpret_cast<Listening*>(bits & ~std::uintptr_t{1}) : nullptr;
}

// They live as long as the process: workers are never joined, and a
// condition variable must not be destroyed under its waiters.
extern std::mutex& queueLock;
extern std::condition_variable& workReady;    // standby workers wait here
extern std::condition_variable& workerEnded;  // the stop waits here
// Listener threads wait here for their sockets, the stop for workers accepting.
extern std::condition_variable& listeningChanged;
// Connections being served, so that the stop can wake their workers.
extern std::vector<Connection*>& servedConnections;
extern Poller& poller;
extern Chain queue;                // accepted connections not yet taken
extern Chain ready;                // parked connections the poller found ready
extern ParkedList firstWaits;      // waiting for their first request (Timeout)
extern ParkedList keepAliveWaits;  // waiting for a later request (KeepAliveTimeout)
extern TimedWaits& timedWaits;     // waiting with a deadline of their own
extern int parkedCount;
extern Listening* listenings;   // every socket the pool has from a listener thread
extern int watchedListenings;   // of them, not given back
extern bool pollSlotTaken;
extern std::int64_t pollEndsMs;  // when the wait under way in the poller times out
extern int standbyWorkers;       // asleep on workReady
extern int wakesPending;         // standby workers woken that have not yet looked for work
extern int workersStarting;      // started for waiting work, not yet looking for it
extern int runningServers;       // serving, and not waiting on a peer: they come back soon
extern int maxRunning;           // workers woken to run at once: one per processor

// What a worker's turn in its loop ends with.
enum class Turn { kGoOn, kRetire };

// pool.cpp
bool DispatchLocked();
bool DispatchQueuedLocked();
void StartWorkerForWork();
bool RetireIfAboveMinimum();

// poll_slot.cpp
bool Arm(Connection* connection);
bool ParkLocked(Connection* connection);
// Takes every parked connection out of its wait and the poller, into closing.
void TakeAllParkedLocked(Chain& closing);
// One turn in the poll slot: wait for the poller, then take what it reported
// and the waits that ran out. idleSince is the worker's, for retiring.
Turn WatchThePoller(std::unique_lock<std::mutex>& lock, std::int64_t& idleSince);

// accepting.cpp
void GiveBackLocked(Listening& listening, int given);
bool AcceptClientLocked(Listening& listening, std::unique_lock<std::mutex>& lock, Connection*& refused);

}  // namespace halbek::pool

// The worker pool's own state and steps, shared by its files: pool.cpp (the
// queue, the workers' loop and the pool's life), poll_slot.cpp (parking and
// the poll slot), accepting.cpp (listening sockets the workers accept on) and
// request_cycle.cpp (serving a connection). All of it is one record, `shared`,
// guarded by its lock unless a field says otherwise.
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

// A block's listening socket while the workers accept on it. The pool owns
// the record: it is freed only once no report of the poller can still name
// it (a report taken by the poll slot's holder before the socket was given
// back would otherwise point at a freed record).
struct Listening {
  ServerBlock* block = nullptr;
  Listening* next = nullptr;
  int given = -1;          // what AcceptInPool returns once given back
  bool accepting = false;  // a worker has it from the poller and is taking its clients
};

// A poller key is a Connection* (its client's socket), a Connection* with
// its second bit set (the responder's socket it waits on), or a Listening*
// with its lowest bit set.
static_assert(alignof(Connection) > 2 && alignof(Listening) > 1);
inline void* ResponderKeyOf(Connection* connection) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(connection) | 2);
}
// The connection a key names; fromResponder tells whose socket was reported.
inline Connection* ConnectionOf(void* key, bool& fromResponder) {
  const auto bits = reinterpret_cast<std::uintptr_t>(key);
  fromResponder = (bits & 2) != 0;
  return reinterpret_cast<Connection*>(bits & ~std::uintptr_t{2});
}
inline void* KeyOf(Listening* listening) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(listening) | 1);
}
inline Listening* ListeningOf(void* key) {
  const auto bits = reinterpret_cast<std::uintptr_t>(key);
  return (bits & 1) != 0 ? reinterpret_cast<Listening*>(bits & ~std::uintptr_t{1}) : nullptr;
}

// Everything the pool's threads share. It lives as long as the process:
// workers are never joined, and a condition variable must not be destroyed
// under its waiters.
struct PoolState {
  std::mutex lock;
  std::condition_variable workReady;         // standby workers wait here
  std::condition_variable workerEnded;       // the stop waits here
  std::condition_variable listeningChanged;  // listener threads wait here for their sockets
  std::condition_variable acceptingEnded;    // the stop and a reload wait here for accepts under way
  Poller poller;  // its calls need no lock; one worker at a time waits in it (pollSlotTaken)

  // Guarded by lock:
  std::vector<Connection*> served;  // being served, so that the stop can wake their workers
  Chain queue;                      // accepted connections not yet taken
  Chain ready;                      // parked connections the poller found ready
  TimedWaits waits;                 // every parked connection, by the end of its wait
  Listening* listenings = nullptr;  // every socket the pool has from a listener thread
  int watchedListenings = 0;        // of them, not given back
  // Given up while the poll slot was taken: freed by its holder once it has
  // read its reports, which may still name them (chained through next).
  Listening* retiredListenings = nullptr;
  Chain retiredConnections;
  bool pollSlotTaken = false;
  std::int64_t pollEndsMs = 0;  // when the wait under way in the poller times out
  int standbyWorkers = 0;       // asleep on workReady
  int wakesPending = 0;         // standby workers woken that have not yet looked for work
  int workersStarting = 0;      // started for waiting work, not yet looking for it
  int runningServers = 0;       // serving, and not waiting on a peer: they come back soon
  int maxRunning = 1;           // workers woken to run at once: one per processor (set at the start)
};

extern PoolState& shared;

// What a worker's turn in its loop ends with.
enum class Turn { kGoOn, kRetire };

// pool.cpp
bool DispatchLocked();
bool DispatchQueuedLocked();
void StartWorkerForWork();
bool RetireIfAboveMinimum();

// poll_slot.cpp
// Has the poller watch what a connection's wait names (its own socket, a
// responder's, or nothing), outside the lock. false when the poller refused it.
bool Arm(Connection* connection, const ConnectionWait& wait);
// Ends the watch Arm made, for a connection that could not park.
void Disarm(Connection* connection, const ConnectionWait& wait);
// Parks an armed connection: its wait is recorded in it, with the deadline
// its own configuration gives now. false without memory: the caller closes it.
bool ParkLocked(Connection* connection, const ConnectionWait& wait);
// Takes every parked connection out of its wait and the poller, into closing.
void TakeAllParkedLocked(Chain& closing);
// One turn in the poll slot: wait for the poller, then take what it reported
// and the waits that ran out. idleSince is the worker's, for retiring.
Turn WatchThePoller(std::unique_lock<std::mutex>& lock, std::int64_t& idleSince);

// accepting.cpp
void GiveBackLocked(Listening& listening, int given);
bool AcceptClientLocked(Listening& listening, std::unique_lock<std::mutex>& lock, Connection*& refused);
// Frees the records given up while a wait in the poller was under way;
// called by the poll slot's holder once it has read its reports.
void FreeRetiredLocked();
// Frees the record of a connection the poller may report (its socket stays
// watched between waits): at once, or, while a wait in the poller that may
// report it is under way, once that wait's reports have been read.
void ReleaseLocked(Connection* connection);

}  // namespace halbek::pool

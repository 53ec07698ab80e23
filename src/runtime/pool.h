// The connection queue and the worker pool.
#pragma once

#include <atomic>

#include "http/connection.h"

namespace halbek {

// The semaphore's capacity: the queue never holds more than this.
inline constexpr int kMaxQueueCapacity = 1000;
// A worker above the minimum retires after this long without work.
inline constexpr int kWorkerIdleMs = 10000;

extern std::atomic<int> liveWorkers;
extern std::atomic<int> busyWorkers;

// Starts count workers. 1 on success, 0 on failure.
int InitThreadPool(int count);
// Starts the workers a larger MinThreadPoolSize (after a reload) asks for.
void GrowToMinimumPoolSize();
// 1 when queued (ownership passes to the queue), 0 when the queue is full.
int EnqueueConnection(Connection* connection);

// How AcceptInPool gives a listening socket back to its listener thread.
inline constexpr int kListenerStopped = 0;    // the stop: accept no more
inline constexpr int kListenerGivenBack = 1;  // accept there until one succeeds, then hand it over again
inline constexpr int kListenerKept = 2;       // the pool has no poller: accept there for good

// Has the workers accept the clients of a block's listening socket: the
// socket is made non-blocking and watched by the poller, and the worker it is
// reported to accepts what waits and queues it. Returns when the socket comes
// back, blocking again: at the stop; when an accept failed in a worker; or
// when every worker is held by a peer and none can be added, so that new
// clients are still queued, and refused past MaxQueueSize.
int AcceptInPool(ServerBlock& block);
// The stop sweep, before it closes the listening sockets: ends their watches
// (waiting for a worker accepting on one) and wakes their listener threads.
// With only, just that block's socket, and no stop: a reload dropped it.
void StopAcceptingInPool(ServerBlock* only = nullptr);
void WorkerThread(int number);

// What serving a connection ends with.
enum class Next : unsigned char {
  kGoOn,   // (within the serving worker) the next phase runs at once
  kWait,   // park it for what its wait names
  kYield,  // it has work left and needs no report: its turn comes after the work waiting
  kClose,  // it is closed: its record is given back
};
struct Step {
  Next next = Next::kGoOn;
  ConnectionWait wait;  // with kWait
};

// Serves a connection a worker took: a fresh one from the queue (its first
// request not yet received), or one whose wait the poller ended. Runs its
// phases (a request cycle has several; none may wait) until one must wait.
Step ServeConnection(Connection& connection, bool fresh);
// Answers a request whose head was parsed (parsed false: its refusal, with
// the status the parser set): the response goes out, or starts to, or (on
// an HTTP/2 stream) is kept by the record's exchange. With bodyInPoller a
// POST returns with its body still to come (postBody set).
void AnswerParsedRequest(Connection& connection, bool parsed, bool bodyInPoller = false);
// Brings a connection parked for a wake-up (WaitOn::kWakeUp) back to a
// worker; one not parked yet goes on at once when it parks. Any thread.
void WakeParked(Connection& connection);
// Shuts the sending side, drains what the client sent unasked, closes.
void CloseConnection(Connection& connection);
// For a connection closed while its response was still going out (the
// stop): the rest is dropped and the request's log line written.
void EndHeldResponse(Connection& connection);
// At the stop, after the listeners have ended: closes the queued and the
// parked connections unanswered, wakes every worker (those serving a
// connection by shutting its socket down) and waits up to waitMs for all of
// them to end. true when they have.
bool StopWorkerPool(int waitMs);

}  // namespace halbek

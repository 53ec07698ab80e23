// The connection queue and the worker pool.
//
// How a connection travels:
//
//   listening socket, watched by the poller
//      | reported: the worker in the poll slot accepts what waits
//      v
//   queue (first in, first out; at most MaxQueueSize, "Queue is full" past it)
//      | the oldest is taken by a worker (the accepting one first)
//      v
//   ServeConnection: bytes there? --no--> parked, first wait (Timeout)
//      | yes                                   |
//      v                                       | the poller reports bytes
//   RunRequestCycle: receive, parse,           | or the peer's close
//   handle, access-log line          ready list <-+
//      |                                 | a worker takes the oldest
//      |<--------------------------------+
//      | keep-alive                     | last request, or nothing usable
//      v                                v
//   parked, later wait                CloseConnection
//   (KeepAliveTimeout)
//
// Accepting: each block's listener thread opens its endpoint and its log,
// then hands its listening socket to the pool (AcceptInPool) and waits. The
// socket is non-blocking and watched by the poller like a parked connection;
// the worker it is reported to accepts one client, queues it and watches
// the socket again, then takes the oldest queued connection itself,
// so under load no thread wakes for a new client. The listener thread takes
// its socket back and accepts the old way (blocking, each client through
// EnqueueConnection) while accepts fail (it then retries in its paced way),
// while every worker is held by a peer and none may be added (so that new
// clients are still queued or refused at once), without a poller, and at the
// stop, which ends the watches before the sockets are closed.
//
// A parked connection holds no thread: the poller watches it. One whose wait
// runs out is closed without a response or a log line, as a receive that
// timed out always was.
//
// Workers: a worker looking for work takes the oldest queued connection, else
// the oldest ready one, else the poll slot (at most one worker at a time waits
// in the poller, and it also ends parked waits that ran out), else it sleeps
// as a standby until woken, retiring after 10 idle seconds while more than
// MinThreadPoolSize live. A queued connection wakes one sleeping worker unless
// a running one will take it first. A kept-alive connection's next request
// wakes a thread only when no running worker will come back for it soon: when
// the running workers are too few (at most one per processor is woken for
// such work), or when a worker must wait on its peer (a slow client, a large
// file, a CGI program), which hands its work on through its wait hook before
// it waits. So under load a worker goes from one request to the next without
// sleeping. The pool
// grows by one worker when a queued connection finds every worker busy, up to
// MaxThreadPoolSize, and when waiting work finds every worker waiting on a peer.
//
// At the stop (StopWorkerPool), queued, ready and parked connections are
// closed unanswered, the sockets being served are shut down so that their
// workers' waits end, and every waiting worker is woken to end.
#include "runtime/pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "content/post.h"
#include "content/routing.h"
#include "http/parse.h"
#include "http/receive.h"
#include "http/response.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/poller.h"
#include "platform/thread.h"
#include "platform/wait_hook.h"
#include "runtime/access_log.h"
#include "runtime/lifecycle.h"
#include "runtime/timed_waits.h"

namespace halbek {

std::atomic<int> liveWorkers{0};
std::atomic<int> busyWorkers{0};

namespace {

// Asked-for stack size of a worker; the platform gives every worker its full stack.
inline constexpr std::size_t kRequestedWorkerStack = 4098;
// Client bytes left unread when the connection closes are drained first:
// closing with unread data would reset the connection and could destroy the
// response on its way to the client.
inline constexpr long kDrainMaxBytes = 64 * 1024;
// Connections the poller reports per wait, at most.
inline constexpr int kPollBatch = 64;
// After a failed wait in the poller, its worker pauses this long.
inline constexpr int kPollerFailedPauseMs = 10;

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
void* KeyOf(Listening* listening) { return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(listening) | 1); }
Listening* ListeningOf(void* key) {
  const auto bits = reinterpret_cast<std::uintptr_t>(key);
  return (bits & 1) != 0 ? reinterpret_cast<Listening*>(bits & ~std::uintptr_t{1}) : nullptr;
}

// All of the pool's shared state is guarded by queueLock. They live as long
// as the process: workers are never joined, and a condition variable must not
// be destroyed under its waiters.
std::mutex& queueLock = *new std::mutex;
std::condition_variable& workReady = *new std::condition_variable;  // standby workers wait here
std::condition_variable& workerEnded = *new std::condition_variable;  // the stop waits here
// Listener threads wait here for their sockets, the stop for workers accepting.
std::condition_variable& listeningChanged = *new std::condition_variable;
// Connections being served, so that the stop can wake their workers.
std::vector<Connection*>& servedConnections = *new std::vector<Connection*>;
Poller& poller = *new Poller;
Chain queue;                // accepted connections not yet taken
Chain ready;                // parked connections the poller found ready
ParkedList firstWaits;      // waiting for their first request (Timeout)
ParkedList keepAliveWaits;  // waiting for a later request (KeepAliveTimeout)
TimedWaits& timedWaits = *new TimedWaits;  // waiting with a deadline of their own
int parkedCount = 0;
Listening* listenings = nullptr;  // every socket the pool has from a listener thread
int watchedListenings = 0;        // of them, not given back
bool pollSlotTaken = false;
std::int64_t pollEndsMs = 0;  // when the wait under way in the poller times out
int standbyWorkers = 0;       // asleep on workReady
int wakesPending = 0;         // standby workers woken that have not yet looked for work
int workersStarting = 0;      // started for waiting work, not yet looking for it
int runningServers = 0;       // serving, and not waiting on a peer: they come back soon
int maxRunning = 1;           // workers woken to run at once: one per processor

// Per worker: whether the current connection's work has been handed on.
thread_local bool serving = false;
thread_local bool handedOn = false;

void WorkerBody(void* number) { WorkerThread(static_cast<int>(reinterpret_cast<std::intptr_t>(number))); }

// Counts the worker as live before it runs, so the growth test sees it at once.
bool StartWorker(int number) {
  liveWorkers.fetch_add(1);
  if (StartDetachedThread(WorkerBody, reinterpret_cast<void*>(static_cast<std::intptr_t>(number)),
                          kRequestedWorkerStack) != 0) {
    liveWorkers.fetch_sub(1);
    return false;
  }
  return true;
}

// A worker above the minimum retires; the exchange keeps two idle workers
// from both retiring past the minimum.
bool RetireIfAboveMinimum() {
  int live = liveWorkers.load();
  while (live > serverConfig.minThreadPoolSize) {
    if (liveWorkers.compare_exchange_weak(live, live - 1)) return true;
  }
  return false;
}

// Ends the watch of a listening socket and wakes its listener thread.
void GiveBackLocked(Listening& listening, int given) {
  poller.Forget(listening.block->socket);
  listening.given = given;
  --watchedListenings;
  listeningChanged.notify_all();
}

// Makes sure waiting work has a taker: a queued connection that no running
// worker will take wakes a standby worker (or the worker in the poller); when
// the ready connections (and an unwatched poller) outnumber the workers that
// will look for work on their own soon, a standby worker is woken, or else
// the worker in the poller.
// When every worker is busy waiting on its peer, true: the caller starts one
// more worker (up to MaxThreadPoolSize) once it has let go of the lock.
// Called under queueLock whenever work arrives or a worker stops running.
bool DispatchLocked() {
  // Every queued connection claims a worker: one that is running and comes
  // back for work, or else a sleeping one, however many run already, so the
  // queue never fills towards "Queue is full" while workers sleep.
  if (queue.count > runningServers + wakesPending + workersStarting) {
    while (queue.count > runningServers + wakesPending + workersStarting &&
           standbyWorkers > wakesPending) {
      ++wakesPending;
      workReady.notify_one();
    }
    if (queue.count <= runningServers + wakesPending + workersStarting) return false;
    if (pollSlotTaken) {
      poller.Wake();
      return false;
    }
  }
  const int work = queue.count + ready.count;
  const bool pollerUnwatched = !pollSlotTaken && (parkedCount > 0 || watchedListenings > 0);
  const int takers = runningServers + wakesPending + workersStarting;
  if (work + (pollerUnwatched ? 1 : 0) <= takers) return false;
  if (standbyWorkers > wakesPending) {
    if (takers >= maxRunning) return false;  // the running ones come back soon
    ++wakesPending;
    workReady.notify_one();
    return false;
  }
  if (pollSlotTaken) {
    if (work > 0 && takers == 0) poller.Wake();
    return false;
  }
  if (takers > 0) return false;
  if (liveWorkers.load() >= serverConfig.maxThreadPoolSize) {
    // Every worker is held by a peer, and none may be added: until one comes
    // back nobody watches the poller. New clients are accepted by the
    // listener threads again, so that they are queued, or refused, at once.
    for (Listening* listening = listenings; listening != nullptr; listening = listening->next) {
      if (listening->given < 0 && !listening->accepting) GiveBackLocked(*listening, kListenerGivenBack);
    }
    return false;
  }
  ++workersStarting;
  return true;
}

// After connections were queued: DispatchLocked, and one more worker (up to
// MaxThreadPoolSize) when the queue holds more than the idle workers.
bool DispatchQueuedLocked() {
  const int idle = liveWorkers.load() - busyWorkers.load();
  const bool needed = DispatchLocked();
  const bool grow = needed || (queue.count > idle && liveWorkers.load() < serverConfig.maxThreadPoolSize);
  if (grow && !needed) ++workersStarting;
  return grow;
}

// Starts the worker DispatchLocked asked for; called without the lock. When
// it cannot start, a busy worker takes the work later.
void StartWorkerForWork() {
  if (StartWorker(0)) return;
  std::lock_guard lock(queueLock);
  --workersStarting;
}

// The wait hook of every worker: before it waits on a peer, the worker hands
// on the work it would otherwise hold up.
void HandOnWork() {
  FlushAccessLog();  // the lines must not wait as long as the peer may
  if (!serving || handedOn) return;
  handedOn = true;
  bool grow;
  {
    std::lock_guard lock(queueLock);
    --runningServers;
    grow = DispatchLocked();
  }
  if (grow) StartWorkerForWork();
}

// Which list a parked connection is in: one that has had no request yet (its
// countdown still at the start) waits in firstWaits.
ParkedList& ListOf(const Connection& connection) {
  return connection.requestsLeft == serverConfig.maxKeepAliveRequests ? firstWaits : keepAliveWaits;
}

// Has the poller watch a connection the worker is done with, before the
// worker takes the lock to park it: the system call stays outside the lock.
// The poller may report it at once; it marks the report when the connection
// is not parked yet. false when the poller refused it.
bool Arm(Connection* connection) {
  if (connection->watched) return poller.Rearm(connection->socket, connection, connection->waitFor);
  connection->watched = poller.Watch(connection->socket, connection, connection->waitFor);
  return connection->watched;
}

// Parks an armed connection until the poller reports it or its wait ends:
// a step under way (the rest of a head, a body being dropped) until its own
// deadline; else Timeout for its first request, KeepAliveTimeout for later
// ones (0: no limit). One the poller has already reported goes to the ready
// list instead. false without memory: the caller closes it.
bool ParkLocked(Connection* connection) {
  if (connection->reportedEarly) {
    connection->reportedEarly = false;
    ready.Push(connection);
    return true;
  }
  if (connection->deadlineMs != 0) {
    connection->waitEndsMs = connection->deadlineMs;
    if (!timedWaits.Add(connection)) return false;
  } else {
    ParkedList& list = ListOf(*connection);
    const int waitMs = &list == &firstWaits ? serverConfig.timeout : serverConfig.keepAliveTimeout;
    connection->waitEndsMs = waitMs > 0 ? MonotonicMs() + waitMs : 0;
    list.Append(connection);
  }
  connection->parked = true;
  ++parkedCount;
  // The poller's wait was timed before this connection came: it must wake in
  // time to end this wait too.
  if (pollSlotTaken && connection->waitEndsMs != 0 && connection->waitEndsMs < pollEndsMs) {
    pollEndsMs = connection->waitEndsMs;
    poller.Wake();
  }
  return true;
}

// Takes a parked connection out of its wait (the poller still watches it).
void UnparkLocked(Connection* connection) {
  if (connection->timedIndex >= 0) {
    timedWaits.Remove(connection);
  } else {
    ListOf(*connection).Remove(connection);
  }
  connection->parked = false;
  --parkedCount;
}

// Ends the watch of a connection whose wait ran out.
void ForgetLocked(Connection* connection) {
  poller.Forget(connection->socket);
  connection->watched = false;
}

// Moves the idle connections whose wait has ended from list to expired.
void TakeExpiredLocked(ParkedList& list, std::int64_t now, Chain& expired) {
  while (list.head != nullptr && list.head->waitEndsMs != 0 && list.head->waitEndsMs <= now) {
    Connection* connection = list.head;
    UnparkLocked(connection);
    ForgetLocked(connection);
    expired.Push(connection);
  }
}

// A step whose deadline has passed is taken up by a worker, which ends it as
// its kind requires (a head that did not come whole is answered with 400).
void TakeOverdueStepsLocked(std::int64_t now) {
  while (Connection* connection = timedWaits.First()) {
    if (connection->waitEndsMs > now) break;
    UnparkLocked(connection);
    ForgetLocked(connection);
    ready.Push(connection);
  }
}

// How long the poll slot's holder may wait: until the first parked wait ends,
// and at most the idle time after which a worker may retire.
int PollTimeoutLocked(std::int64_t now) {
  std::int64_t limit = kWorkerIdleMs;
  const Connection* firsts[] = {firstWaits.head, keepAliveWaits.head, timedWaits.First()};
  for (const Connection* first : firsts) {
    if (first != nullptr && first->waitEndsMs != 0) {
      const std::int64_t left = first->waitEndsMs - now;
      if (left < limit) limit = left > 0 ? left : 0;
    }
  }
  return static_cast<int>(limit);
}

// Takes one client waiting on a listening socket the poller reported (and
// that its worker marked accepting) and queues it, or turns it away when the
// queue is full (into refused, for its worker to close without the lock).
// One only: the worker serves it itself, where more would each wake a
// sleeping worker (every queued connection claims one); the poller reports
// the socket again at once while clients wait. Then watches the socket again,
// or gives it back to its listener thread when the accept failed: that one
// retries in its own pace. Called and returns with the lock held; lets go of
// it while accepting. true when a client was queued.
bool AcceptClientLocked(Listening& listening, std::unique_lock<std::mutex>& lock, Connection*& refused) {
  ServerBlock& block = *listening.block;
  lock.unlock();
  auto* connection = new (std::nothrow) Connection;
  bool failed = connection == nullptr;  // the listener thread retries, and reports it
  if (connection != nullptr) {
    std::uint32_t peerPort = 0;
    const int result = block.socket.Accept(connection->socket, connection->remoteAddress, peerPort);
    if (result == 0) {
      connection->remotePort = peerPort;
      connection->server = &block;
    } else {
      failed = result != kNoClientWaiting;
      delete connection;
      connection = nullptr;
    }
  }
  lock.lock();
  listening.accepting = false;
  if (stopRequested.load() != 0) {
    listeningChanged.notify_all();  // the stop waits for this
    delete connection;  // closed unanswered
    return false;
  }
  if (failed || !poller.Rearm(block.socket, KeyOf(&listening))) GiveBackLocked(listening, kListenerGivenBack);
  if (connection == nullptr) return false;
  if (queue.count >= serverConfig.maxQueueSize) {
    refused = connection;
    return false;
  }
  queue.Push(connection);
  return true;
}

// Answers a head that arrived: parse, handle, log line.
void RespondToRequest(Connection& connection, std::string& head) {
  Request& request = connection.request;
  if (ParseRequest(head.data(), connection) != 1) {
    SendErrorResponse(connection);
  } else {
    int result = -1;
    switch (request.method) {
      case kMethodGet:
      case kMethodHead:
        // Bytes after a GET head may be a pipelined request we cannot tell apart.
        if (request.hasBody) connection.requestsLeft = 1;
        result = HandleGetRequest(connection);
        break;
      case kMethodPost:
        result = HandlePost(connection);
        break;
      default:
        request.status = 501;
        break;
    }
    if (result == -1) SendErrorResponse(connection);
  }
  WriteAccessLog(connection);
  connection.ClearRequest();
}

// Without a poller: one request, the worker waiting for its head. false when
// nothing usable arrived and the connection must end.
bool RunRequestCycle(Connection& connection, std::string& head, int keepAliveTimeout) {
  // The wait for every request after the first is the keep-alive time-out.
  if (connection.requestsLeft != serverConfig.maxKeepAliveRequests) {
    connection.LimitReceiveWait(keepAliveTimeout);
  }
  if (ReceiveRequest(connection, head) != 1) return false;
  RespondToRequest(connection, head);
  return true;
}

// The worker's loop: take work, serve it, else keep the poll slot, else sleep.
// Returns when the worker retires or the server stops.
void RunWorker() {
  std::int64_t idleSince = MonotonicMs();
  std::unique_lock lock(queueLock);
  if (workersStarting > 0) --workersStarting;  // this may be the one asked for
  while (stopRequested.load() == 0) {
    Connection* connection = queue.Pop();
    const bool fresh = connection != nullptr;
    if (connection == nullptr) connection = ready.Pop();
    if (connection != nullptr) {
      busyWorkers.fetch_add(1);  // under the lock, so the growth test never sees it idle
      ++runningServers;
      try {
        servedConnections.push_back(connection);
      } catch (const std::bad_alloc&) {
        // Served all the same; the stop just cannot wake this one early.
      }
      lock.unlock();
      serving = true;
      handedOn = false;
      const bool park = ServeConnection(*connection, fresh);
      serving = false;
      const bool armed = park && stopRequested.load() == 0 && Arm(connection);
      if (park && !armed) CloseConnection(*connection);
      lock.lock();
      if (!handedOn) --runningServers;
      busyWorkers.fetch_sub(1);
      idleSince = MonotonicMs();
      auto found = std::find(servedConnections.begin(), servedConnections.end(), connection);
      if (found != servedConnections.end()) {
        *found = servedConnections.back();
        servedConnections.pop_back();
      }
      if (!armed || stopRequested.load() != 0 || !ParkLocked(connection)) {
        if (armed) poller.Forget(connection->socket);
        delete connection;  // its socket is closed by now
      }
      continue;
    }

    if (!pollSlotTaken && poller.IsOpen()) {
      pollSlotTaken = true;
      const std::int64_t start = MonotonicMs();
      const int timeoutMs = PollTimeoutLocked(start);
      pollEndsMs = start + timeoutMs;
      lock.unlock();
      FlushAccessLog();
      void* keys[kPollBatch];
      int count = poller.Wait(keys, kPollBatch, timeoutMs);
      // A poller that fails at once must not make its worker spin.
      if (count < 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPollerFailedPauseMs));
      lock.lock();
      pollSlotTaken = false;
      ++runningServers;  // it comes back for work: a taker, also while it accepts
      // A stop since the wait took every parked connection and is closing
      // them, and gave back every listening socket: the keys reported must
      // not be touched. Without a stop a reported listening socket stays the
      // pool's: only the worker it is reported to gives it back, and the
      // other ways require the poll slot to be free.
      if (stopRequested.load() != 0) count = 0;
      const std::int64_t now = MonotonicMs();
      Listening* reportedListenings[kPollBatch];
      int listeningCount = 0;
      for (int i = 0; i < count; ++i) {
        if (Listening* listening = ListeningOf(keys[i])) {
          listening->accepting = true;  // from now on the stop waits for it
          reportedListenings[listeningCount++] = listening;
          continue;
        }
        auto* reported = static_cast<Connection*>(keys[i]);
        if (!reported->parked) {
          reported->reportedEarly = true;  // its worker is about to park it
          continue;
        }
        UnparkLocked(reported);
        ready.Push(reported);
      }
      // Reported connections were taken out first: bytes that came in time count.
      Chain expired;
      TakeExpiredLocked(firstWaits, now, expired);
      TakeExpiredLocked(keepAliveWaits, now, expired);
      TakeOverdueStepsLocked(now);
      Chain refused;
      bool queued = false;
      for (int i = 0; i < listeningCount; ++i) {
        Connection* turnedAway = nullptr;
        queued |= AcceptClientLocked(*reportedListenings[i], lock, turnedAway);
        if (turnedAway != nullptr) refused.Push(turnedAway);
      }
      if (count > 0) idleSince = now;
      const bool grow = queued ? DispatchQueuedLocked() : DispatchLocked();
      if (expired.count > 0 || refused.count > 0 || grow) {
        lock.unlock();
        while (Connection* ended = expired.Pop()) {
          CloseConnection(*ended);
          delete ended;
        }
        while (Connection* turnedAway = refused.Pop()) {
          ConsoleWrite("Queue is full\r\n");
          turnedAway->socket.ShutdownSend();
          delete turnedAway;  // closes the socket
        }
        if (grow) StartWorkerForWork();
        lock.lock();
      }
      --runningServers;
      // The worker in the poll slot stays while the poller watches anything.
      if (count <= 0 && parkedCount == 0 && watchedListenings == 0 && queue.count + ready.count == 0 &&
          now - idleSince >= kWorkerIdleMs && RetireIfAboveMinimum()) {
        // Nothing is held back: the poll wait came first. A stop waiting for
        // workers sees the count or the wake-up.
        workerEnded.notify_all();
        return;
      }
      continue;
    }

    if (HoldsAccessLogLines()) {
      // Written before the sleep, outside the lock; then look for work again.
      lock.unlock();
      FlushAccessLog();
      lock.lock();
      continue;
    }
    ++standbyWorkers;
    const std::int64_t waitMs = kWorkerIdleMs - (MonotonicMs() - idleSince);
    const bool timedOut =
        waitMs <= 0 || workReady.wait_for(lock, std::chrono::milliseconds(waitMs)) == std::cv_status::timeout;
    --standbyWorkers;
    if (wakesPending > 0) --wakesPending;
    if (timedOut && queue.count + ready.count == 0 && MonotonicMs() - idleSince >= kWorkerIdleMs &&
        stopRequested.load() == 0) {
      if (RetireIfAboveMinimum()) {
        workerEnded.notify_all();
        return;
      }
      idleSince = MonotonicMs();
    }
  }
  lock.unlock();
  FlushAccessLog();  // before the stop can see this worker gone
  lock.lock();
  liveWorkers.fetch_sub(1);
  workerEnded.notify_all();
}

}  // namespace

void CloseConnection(Connection& connection) {
  // A client that waits for the end before it connects again may be served
  // by another worker next: its lines must come after these.
  FlushAccessLog();
  connection.socket.ShutdownSend();
  char scratch[4096];
  long drained = 0;
  long got;
  while (drained < kDrainMaxBytes && (got = connection.socket.ReceivePending(scratch, sizeof scratch)) > 0) {
    drained += got;
  }
  connection.socket.Close();
}

namespace {

// A fresh connection's settings, before its first bytes are read.
void BeginConnection(Connection& connection) {
  connection.LimitReceiveWait(serverConfig.timeout);
  connection.socket.SetSendTimeout(serverConfig.timeout);
  connection.requestsLeft = serverConfig.maxKeepAliveRequests;
}

// Without a poller the worker waits for each request itself.
void ServeUntilClosed(Connection& connection, std::string& head) {
  while (connection.requestsLeft != 0 && RunRequestCycle(connection, head, serverConfig.keepAliveTimeout)) {
    --connection.requestsLeft;
  }
  CloseConnection(connection);
}

}  // namespace

bool ServeConnection(Connection& connection, bool fresh) {
  // The request head buffer, reused by every request this worker serves.
  thread_local std::string head;
  if (fresh) BeginConnection(connection);
  if (!poller.IsOpen()) {
    ServeUntilClosed(connection, head);
    return false;
  }
  while (connection.requestsLeft != 0) {
    const int received = TakeRequestHead(connection, head, MonotonicMs());
    if (received == kReceiveWait) return true;  // the rest comes through the poller
    if (received != 1) break;
    RespondToRequest(connection, head);
    if (--connection.requestsLeft == 0) break;
    // Bytes of a further request that came with this one: the poller would
    // never report them, so they are taken at once; else the poller waits.
    if (connection.pending.empty() && connection.skipBytes == 0) return true;
  }
  CloseConnection(connection);
  return false;
}

int InitThreadPool(int count) {
  {
    std::lock_guard lock(queueLock);
    const unsigned processors = std::thread::hardware_concurrency();
    maxRunning = processors > 0 ? static_cast<int>(processors) : 1;
    // Without a poller every connection is served to its end by one worker.
    poller.Open();
    // Until they look for work, the workers count as takers of what comes.
    workersStarting += count;
  }
  for (int i = 0; i < count; ++i) {
    if (!StartWorker(i)) {
      ConsolePrintf("ThreadPoolSize set to large %d\r\n", i);
      std::lock_guard lock(queueLock);
      workersStarting -= count - i;
      return 0;
    }
  }
  return 1;
}

int AcceptInPool(ServerBlock& block) {
  if (!poller.IsOpen()) return kListenerKept;
  Listening listening;
  listening.block = &block;
  std::unique_lock lock(queueLock);
  // The socket's mode changes under the lock: the stop sweep, which closes
  // it, takes the lock first.
  if (stopRequested.load() != 0) return kListenerStopped;
  if (runningServers + wakesPending + workersStarting == 0 && standbyWorkers <= wakesPending && !pollSlotTaken &&
      liveWorkers.load() >= serverConfig.maxThreadPoolSize) {
    return kListenerGivenBack;  // every worker is held by a peer: nobody would take the clients
  }
  if (!block.socket.SetNonBlocking(true)) return kListenerKept;
  if (!poller.Watch(block.socket, KeyOf(&listening))) {
    block.socket.SetNonBlocking(false);
    return kListenerKept;
  }
  listening.next = listenings;
  listenings = &listening;
  ++watchedListenings;
  if (DispatchLocked()) {  // a worker must watch the poller for it
    lock.unlock();
    StartWorkerForWork();
    lock.lock();
  }
  listeningChanged.wait(lock, [&listening] { return listening.given >= 0; });
  Listening** link = &listenings;
  while (*link != &listening) link = &(*link)->next;
  *link = listening.next;
  if (listening.given == kListenerGivenBack) {
    if (stopRequested.load() != 0) return kListenerStopped;
    block.socket.SetNonBlocking(false);
  }
  return listening.given;
}

void StopAcceptingInPool() {
  std::unique_lock lock(queueLock);
  stopRequested.store(1);
  const auto anyAccepting = [] {
    for (const Listening* listening = listenings; listening != nullptr; listening = listening->next) {
      if (listening->accepting) return true;
    }
    return false;
  };
  listeningChanged.wait(lock, [&] { return !anyAccepting(); });
  for (Listening* listening = listenings; listening != nullptr; listening = listening->next) {
    if (listening->given < 0) GiveBackLocked(*listening, kListenerStopped);
  }
}

int EnqueueConnection(Connection* connection) {
  bool grow = false;
  {
    std::lock_guard lock(queueLock);
    if (queue.count >= serverConfig.maxQueueSize) return 0;
    queue.Push(connection);
    grow = DispatchQueuedLocked();
  }
  if (grow) StartWorkerForWork();
  return 1;
}

void WorkerThread(int /*number*/) {
  if (stopRequested.load() != 0) {
    {
      std::lock_guard lock(queueLock);
      liveWorkers.fetch_sub(1);
    }
    workerEnded.notify_all();
    return;
  }
  SetThreadWaitHook(HandOnWork);
  RunWorker();
  SetThreadWaitHook(nullptr);
}

bool StopWorkerPool(int waitMs) {
  Chain closing;
  {
    std::lock_guard lock(queueLock);
    // Under the lock: a worker about to wait sees the flag or gets the wake-up.
    stopRequested.store(1);
    while (Connection* queued = queue.Pop()) closing.Push(queued);
    while (Connection* reported = ready.Pop()) closing.Push(reported);
    for (ParkedList* list : {&firstWaits, &keepAliveWaits}) {
      while (Connection* parked = list->head) {
        UnparkLocked(parked);
        ForgetLocked(parked);
        closing.Push(parked);
      }
    }
    while (Connection* parked = timedWaits.First()) {
      UnparkLocked(parked);
      ForgetLocked(parked);
      closing.Push(parked);
    }
    EndPeerWaits();  // a worker waiting on its peer gives up at once
    for (Connection* connection : servedConnections) connection->socket.ShutdownBoth();
    poller.Wake();
  }
  workReady.notify_all();
  while (Connection* connection = closing.Pop()) {
    delete connection;  // closed unanswered
  }
  std::unique_lock lock(queueLock);
  return workerEnded.wait_for(lock, std::chrono::milliseconds(waitMs),
                              [] { return liveWorkers.load() == 0; });
}

}  // namespace halbek

// The connection queue and the worker pool.
//
// How a connection travels (its phase, stored in it, in brackets):
//
//   listening socket, watched by the poller
//      | reported: the worker in the poll slot accepts what waits  (accepting.cpp)
//      v
//   queue (first in, first out; at most MaxQueueSize, "Queue is full" past it)
//      | the oldest is taken by a worker (the accepting one first)
//      v
//   ServeConnection runs the phases, each a step that goes on at once or
//   returns what it waits for                          (request_cycle.cpp)
//      [proxy header]  a balancer's PROXY header, on a ProxyProtocol block
//      [handshake]     TLS, on a block with a certificate
//      [idle]          no byte of the next request yet
//      [head]          the rest of a head; [skip body] a body left unread
//      [handling]      parse, route, handle: the response starts out
//      [body]          a POST body, then its program runs
//      [sending]       what the socket took not yet: the outbox, in slices
//      [cgi relay]     a program's output, as the client takes it
//      [responder]     a FastCGI request: a connection to its responder
//                      (queued while all are busy), the request, the head
//      [closing]       the last response is out, or nothing usable came
//      |
//      | a step waits: readable, writable (its own socket or its
//      | responder's), woken (a responder's connection came free); each until a time
//      v
//   parked (poll_slot.cpp): the wait is recorded in the connection, with
//   its end from the connection's own configuration; idle waits that run
//   out are closed unanswered, a step that runs out goes to a worker
//      | the poller reports bytes, room, the peer's close; or the time ran out
//      v
//   ready list --> a worker takes the oldest --> ServeConnection again
//   (a send whose slice ran out with room left joins the ready list at once)
//
//   [closing]: CloseConnection, and the record is given back
//
// A parked connection holds no thread: the poller watches it.
//
// Workers: a worker looking for work takes the oldest queued connection, else
// the oldest ready one, else the poll slot (at most one worker at a time waits
// in the poller, and it also ends parked waits that ran out), else it sleeps
// as a standby until woken, retiring after 10 idle seconds while more than
// MinThreadPoolSize live. A queued connection wakes one sleeping worker unless
// a running one will take it first. A kept-alive connection's next request
// wakes a thread only when no running worker will come back for it soon: when
// the running workers are too few (at most one per processor is woken for
// such work), or when a worker must wait on its peer (a CGI program, a client
// slow to take a response), which hands its work on through its wait hook
// before it waits. So under load a worker goes from one request to the next
// without sleeping. The pool grows by one worker when a queued connection
// finds every worker busy, up to MaxThreadPoolSize, and when waiting work
// finds every worker waiting on a peer.
//
// At the stop (StopWorkerPool), queued, ready and parked connections are
// closed unanswered, every wait for a peer ends (EndPeerWaits; the sockets
// being served are also shut down), and every waiting worker is woken to end.
#include "runtime/pool.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "config/config.h"
#include "content/fastcgi.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/wait_hook.h"
#include "runtime/access_log.h"
#include "runtime/lifecycle.h"
#include "runtime/pool_shared.h"
#include "runtime/responders.h"

namespace halbek {

std::atomic<int> liveWorkers{0};
std::atomic<int> busyWorkers{0};

namespace pool {

PoolState& shared = *new PoolState;

namespace {

// Asked-for stack size of a worker; the platform gives every worker its full stack.
inline constexpr std::size_t kRequestedWorkerStack = 4098;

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
}  // namespace


// A worker above the minimum retires; the exchange keeps two idle workers
// from both retiring past the minimum.
bool RetireIfAboveMinimum() {
  int live = liveWorkers.load();
  while (live > Config().minThreadPoolSize) {
    if (liveWorkers.compare_exchange_weak(live, live - 1)) return true;
  }
  return false;
}

// Makes sure waiting work has a taker: a queued connection that no running
// worker will take wakes a standby worker (or the worker in the poller); when
// the ready connections (and an unwatched poller) outnumber the workers that
// will look for work on their own soon, a standby worker is woken, or else
// the worker in the poller.
// When every worker is busy waiting on its peer, true: the caller starts one
// more worker (up to MaxThreadPoolSize) once it has let go of the lock.
// Called under lock whenever work arrives or a worker stops running.
bool DispatchLocked() {
  // Every queued connection claims a worker: one that is running and comes
  // back for work, or else a sleeping one, however many run already, so the
  // queue never fills towards "Queue is full" while workers sleep.
  if (shared.queue.count > shared.runningServers + shared.wakesPending + shared.workersStarting) {
    while (shared.queue.count > shared.runningServers + shared.wakesPending + shared.workersStarting &&
           shared.standbyWorkers > shared.wakesPending) {
      ++shared.wakesPending;
      shared.workReady.notify_one();
    }
    if (shared.queue.count <= shared.runningServers + shared.wakesPending + shared.workersStarting) return false;
    if (shared.pollSlotTaken) {
      shared.poller.Wake();
      return false;
    }
  }
  const int work = shared.queue.count + shared.ready.count;
  const bool pollerUnwatched = !shared.pollSlotTaken && (shared.waits.Count() > 0 || shared.watchedListenings > 0);
  const int takers = shared.runningServers + shared.wakesPending + shared.workersStarting;
  if (work + (pollerUnwatched ? 1 : 0) <= takers) return false;
  if (shared.standbyWorkers > shared.wakesPending) {
    if (takers >= shared.maxRunning) return false;  // the running ones come back soon
    ++shared.wakesPending;
    shared.workReady.notify_one();
    return false;
  }
  if (shared.pollSlotTaken) {
    if (work > 0 && takers == 0) shared.poller.Wake();
    return false;
  }
  if (takers > 0) return false;
  if (liveWorkers.load() >= Config().maxThreadPoolSize) {
    // Every worker is held by a peer, and none may be added: until one comes
    // back nobody watches the poller. New clients are accepted by the
    // listener threads again, so that they are queued, or refused, at once.
    for (Listening* listening = shared.listenings; listening != nullptr; listening = listening->next) {
      if (listening->given < 0 && !listening->accepting) GiveBackLocked(*listening, kListenerGivenBack);
    }
    return false;
  }
  ++shared.workersStarting;
  return true;
}

// After connections were queued: DispatchLocked, and one more worker (up to
// MaxThreadPoolSize) when the queue holds more than the idle workers.
bool DispatchQueuedLocked() {
  const int idle = liveWorkers.load() - busyWorkers.load();
  const bool needed = DispatchLocked();
  const bool grow = needed || (shared.queue.count > idle && liveWorkers.load() < Config().maxThreadPoolSize);
  if (grow && !needed) ++shared.workersStarting;
  return grow;
}

// Starts the worker DispatchLocked asked for; called without the lock. When
// it cannot start, a busy worker takes the work later.
void StartWorkerForWork() {
  if (StartWorker(0)) return;
  std::lock_guard lock(shared.lock);
  --shared.workersStarting;
}

namespace {


// The wait hook of every worker: before it waits on a peer, the worker hands
// on the work it would otherwise hold up.
void HandOnWork() {
  FlushAccessLog();  // the lines must not wait as long as the peer may
  if (!serving || handedOn) return;
  handedOn = true;
  bool grow;
  {
    std::lock_guard lock(shared.lock);
    --shared.runningServers;
    grow = DispatchLocked();
  }
  if (grow) StartWorkerForWork();
}

// The oldest queued connection (fresh), else the oldest ready one; nullptr
// when there is none.
Connection* TakeWorkLocked(bool& fresh) {
  Connection* connection = shared.queue.Pop();
  fresh = connection != nullptr;
  if (connection == nullptr) connection = shared.ready.Pop();
  return connection;
}

// Counts the worker busy with a connection (under the lock, so the growth
// test never sees it idle) and lists the connection for the stop.
void BeginServingLocked(Connection* connection) {
  connection->lookAnew |= std::exchange(connection->clientStirred, false);
  busyWorkers.fetch_add(1);
  ++shared.runningServers;
  try {
    shared.served.push_back(connection);
  } catch (const std::bad_alloc&) {
    // Served all the same; the stop just cannot wake this one early.
  }
}

void EndServingLocked(Connection* connection) {
  if (!handedOn) --shared.runningServers;
  busyWorkers.fetch_sub(1);
  auto found = std::find(shared.served.begin(), shared.served.end(), connection);
  if (found != shared.served.end()) {
    *found = shared.served.back();
    shared.served.pop_back();
  }
}

// Serves a connection the worker took, without the lock, then puts it where
// its step says: parked for its wait, back among the ready ones, or closed
// and its record given back. A connection that must wait but cannot (the
// stop, or the poller or memory failed) ends there.
void ServeTakenLocked(std::unique_lock<std::mutex>& lock, Connection* connection, bool fresh) {
  BeginServingLocked(connection);
  lock.unlock();
  serving = true;
  handedOn = false;
  ForgetFileLooks();  // the connection's request may have come after this thread's last look
  const Step step = ServeConnection(*connection, fresh);
  serving = false;
  const bool stopping = stopRequested.load() != 0;
  const bool armed = step.next == Next::kWait && !stopping && Arm(connection, step.wait);
  lock.lock();
  EndServingLocked(connection);
  if (step.next == Next::kYield && !stopping) {
    shared.ready.Push(connection);
    return;
  }
  if (armed && stopRequested.load() == 0 && ParkLocked(connection, step.wait)) return;
  // The wait in the poller under way may have reported it: the client's
  // socket stays watched between waits.
  if (step.next == Next::kClose) {
    ReleaseLocked(connection);
    return;
  }
  lock.unlock();
  if (armed) Disarm(connection, step.wait);
  EndHeldResponse(*connection);
  CloseConnection(*connection);
  lock.lock();
  ReleaseLocked(connection);
}

// Writes the lines the worker holds before it sleeps, outside the lock.
void WriteHeldLinesLocked(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  FlushAccessLog();
  lock.lock();
}

// Sleeps until woken for work, or retires after kWorkerIdleMs without work
// while more than MinThreadPoolSize live.
Turn SleepAsStandbyLocked(std::unique_lock<std::mutex>& lock, std::int64_t& idleSince) {
  ++shared.standbyWorkers;
  const std::int64_t waitMs = kWorkerIdleMs - (MonotonicMs() - idleSince);
  const bool timedOut =
      waitMs <= 0 || shared.workReady.wait_for(lock, std::chrono::milliseconds(waitMs)) == std::cv_status::timeout;
  --shared.standbyWorkers;
  if (shared.wakesPending > 0) --shared.wakesPending;
  if (timedOut && shared.queue.count + shared.ready.count == 0 && MonotonicMs() - idleSince >= kWorkerIdleMs &&
      stopRequested.load() == 0) {
    if (RetireIfAboveMinimum()) {
      shared.workerEnded.notify_all();
      return Turn::kRetire;
    }
    idleSince = MonotonicMs();
  }
  return Turn::kGoOn;
}

// The worker's loop: take work and serve it, else keep the poll slot, else
// write the lines held, else sleep. Returns when the worker retires or the
// server stops.
void RunWorker() {
  std::int64_t idleSince = MonotonicMs();
  std::unique_lock lock(shared.lock);
  if (shared.workersStarting > 0) --shared.workersStarting;  // this may be the one asked for
  while (stopRequested.load() == 0) {
    bool fresh = false;
    if (Connection* connection = TakeWorkLocked(fresh)) {
      ServeTakenLocked(lock, connection, fresh);
      idleSince = MonotonicMs();
    } else if (!shared.pollSlotTaken && shared.poller.IsOpen()) {
      if (WatchThePoller(lock, idleSince) == Turn::kRetire) return;
    } else if (HoldsAccessLogLines()) {
      WriteHeldLinesLocked(lock);
    } else if (SleepAsStandbyLocked(lock, idleSince) == Turn::kRetire) {
      return;
    }
  }
  WriteHeldLinesLocked(lock);  // before the stop can see this worker gone
  liveWorkers.fetch_sub(1);
  shared.workerEnded.notify_all();
}

}  // namespace

}  // namespace pool

using namespace pool;


int InitThreadPool(int count) {
  RaiseOpenFileLimit();  // every parked connection keeps its socket open
  SetResponderWakeUp(WakeParked);
  StartSpawnedResponders(serverConfig);
  {
    std::lock_guard lock(shared.lock);
    const unsigned processors = std::thread::hardware_concurrency();
    shared.maxRunning = processors > 0 ? static_cast<int>(processors) : 1;
    // Without a poller every connection is served to its end by one worker.
    shared.poller.Open();
    // Until they look for work, the workers count as takers of what comes.
    shared.workersStarting += count;
  }
  for (int i = 0; i < count; ++i) {
    if (!StartWorker(i)) {
      ConsolePrintf("ThreadPoolSize set to large %d\r\n", i);
      std::lock_guard lock(shared.lock);
      shared.workersStarting -= count - i;
      return 0;
    }
  }
  return 1;
}

void GrowToMinimumPoolSize() {
  const int missing = Config().minThreadPoolSize - liveWorkers.load();
  if (missing <= 0 || stopRequested.load() != 0) return;
  {
    std::lock_guard lock(shared.lock);
    shared.workersStarting += missing;  // as at the start: each counts as a taker until it looks for work
  }
  for (int i = 0; i < missing; ++i) StartWorkerForWork();
}

int EnqueueConnection(Connection* connection) {
  bool grow = false;
  {
    std::lock_guard lock(shared.lock);
    if (shared.queue.count >= Config().maxQueueSize) return 0;
    shared.queue.Push(connection);
    grow = DispatchQueuedLocked();
  }
  if (grow) StartWorkerForWork();
  return 1;
}

void WorkerThread(int /*number*/) {
  if (stopRequested.load() != 0) {
    {
      std::lock_guard lock(shared.lock);
      liveWorkers.fetch_sub(1);
    }
    shared.workerEnded.notify_all();
    return;
  }
  SetThreadWaitHook(HandOnWork);
  RunWorker();
  SetThreadWaitHook(nullptr);
}

bool StopWorkerPool(int waitMs) {
  EndSpawnedResponders();  // none is started again once the stop began
  Chain closing;
  {
    std::lock_guard lock(shared.lock);
    // Under the lock: a worker about to wait sees the flag or gets the wake-up.
    stopRequested.store(1);
    while (Connection* queued = shared.queue.Pop()) closing.Push(queued);
    while (Connection* reported = shared.ready.Pop()) closing.Push(reported);
    TakeAllParkedLocked(closing);
    EndPeerWaits();  // a worker waiting on its peer gives up at once
    for (Connection* connection : shared.served) connection->socket.ShutdownBoth();
    shared.poller.Wake();
  }
  shared.workReady.notify_all();
  while (Connection* connection = closing.Pop()) {
    EndHeldResponse(*connection);
    delete connection;  // closed unanswered
  }
  FlushAccessLog();
  std::unique_lock lock(shared.lock);
  return shared.workerEnded.wait_for(lock, std::chrono::milliseconds(waitMs),
                              [] { return liveWorkers.load() == 0; });
}
}  // namespace halbek

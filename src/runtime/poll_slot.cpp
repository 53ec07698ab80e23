// Parking and the poll slot: a connection that waits for its peer holds no
// thread but waits here until the poller reports it (it then joins the ready
// list) or its wait runs out. Its wait is recorded in it when it parks, with
// the deadline its own configuration gave at that moment:
//   kIdle  no byte of a request yet (Timeout for the first,   closed unanswered
//          KeepAliveTimeout for later ones, the handshake's
//          or the PROXY header's time before their first byte)
//   kStep  a step under way (the rest of a head or of a       a worker ends the step
//          PROXY header, a body being dropped or received,
//          room to send)
// Every wait sits in one heap by its end, so waits of different lengths
// (a reload changes them while old ones run) end each at its own time.
// Idle waits are closed without a response or a log line, as a receive that
// timed out always was; a step that ran out is ended by a worker, so that a
// head that never came whole still gets its 400 and its log line.
// At most one worker at a time holds the poll slot: it waits in the poller,
// then moves what was reported to the ready list, ends the waits that ran
// out and accepts on the listening sockets reported.
#include <chrono>
#include <thread>
#include <utility>

#include "config/config.h"
#include "platform/clock.h"
#include "http/proxy_receive.h"
#include "platform/console.h"
#include "runtime/access_log.h"
#include "runtime/lifecycle.h"
#include "runtime/pool.h"
#include "runtime/pool_shared.h"

namespace halbek::pool {

namespace {

// After a failed wait in the poller, its worker pauses this long.
inline constexpr int kPollerFailedPauseMs = 10;

// Ends the watch of a connection whose wait ran out.
void ForgetLocked(Connection* connection) {
  shared.poller.Forget(connection->socket);
  connection->watched = false;
}

// Takes a parked connection out of its wait. The poller still watches the
// client's socket (it may report it again while it is served: a hint, see
// ParkLocked). A responder's watch that was reported is silent until watched
// again (by whichever connection the responder serves next); one that was not
// is ended.
void UnparkLocked(Connection* connection, bool reported) {
  shared.waits.Remove(connection);
  ConnectionWait& wait = connection->parkedWait;
  wait.kind = WaitKind::kNone;
  if (wait.on == WaitOn::kResponder && !reported) shared.poller.Forget(*wait.responder);
}

// Takes a parked connection out of its wait and the poller.
void UnparkAndForgetLocked(Connection* connection) {
  UnparkLocked(connection, /*reported=*/false);
  if (connection->parkedWait.on == WaitOn::kClient) ForgetLocked(connection);
}

// The waits that ran out, by the kind each recorded: idle ones go to expired,
// to be closed unanswered; a step goes to a worker, which ends it as its kind
// requires (a head that did not come whole is answered with 400).
void TakeOverdueLocked(std::int64_t now, Chain& expired) {
  while (Connection* connection = shared.waits.First()) {
    if (connection->parkedWait.endsMs > now) break;
    const bool idle = connection->parkedWait.kind == WaitKind::kIdle;
    UnparkAndForgetLocked(connection);
    (idle ? expired : shared.ready).Push(connection);
  }
}

// How long the poll slot's holder may wait: until the first parked wait ends,
// and at most the idle time after which a worker may retire.
int PollTimeoutLocked(std::int64_t now) {
  std::int64_t limit = kWorkerIdleMs;
  if (const Connection* first = shared.waits.First()) {
    const std::int64_t left = first->parkedWait.endsMs - now;
    if (left < limit) limit = left > 0 ? left : 0;
  }
  return static_cast<int>(limit);
}

// Lets go of the lock for the wait in the poller. The count of keys reported,
// or -1 when the wait failed.
int WaitInPoller(std::unique_lock<std::mutex>& lock, void** keys) {
  shared.pollSlotTaken = true;
  const std::int64_t start = MonotonicMs();
  const int timeoutMs = PollTimeoutLocked(start);
  shared.pollEndsMs = start + timeoutMs;
  lock.unlock();
  FlushAccessLog();
  const int count = shared.poller.Wait(keys, kPollBatch, timeoutMs);
  // A poller that fails at once must not make its worker spin.
  if (count < 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPollerFailedPauseMs));
  lock.lock();
  shared.pollSlotTaken = false;
  return count;
}

// Reported connections join the ready list; reported listening sockets are
// collected into listeningsOut (their count returned) and marked accepting.
// A listening socket given back since the wait began is passed over: its
// record waits among the retired until these reports have been read.
int TakeReportsLocked(void** keys, int count, Listening** listeningsOut) {
  int listeningCount = 0;
  for (int i = 0; i < count; ++i) {
    if (Listening* listening = ListeningOf(keys[i])) {
      if (listening->given >= 0) continue;
      listening->accepting = true;  // from now on the stop waits for it
      listeningsOut[listeningCount++] = listening;
      continue;
    }
    bool fromResponder = false;
    Connection* reported = ConnectionOf(keys[i], fromResponder);
    const bool waitedFor = reported->parkedWait.kind != WaitKind::kNone &&
                           fromResponder == (reported->parkedWait.on == WaitOn::kResponder);
    // The client's socket stays watched while its connection is served or
    // waits on a responder: a report of it then says that bytes came which
    // the edge-triggered watch will not tell of again.
    if (!fromResponder && !waitedFor) reported->clientStirred = true;
    if (reported->parkedWait.kind == WaitKind::kNone) {
      // Served, or ready: its worker is about to park it, or bytes came
      // while it was served. It is served once more rather than parked.
      reported->reportedEarly = true;
      continue;
    }
    if (!waitedFor) continue;  // a report of what it does not wait on now
    UnparkLocked(reported, /*reported=*/true);
    shared.ready.Push(reported);
  }
  FreeRetiredLocked();
  return listeningCount;
}

// Accepts one client on each reported listening socket; those the queue has
// no room for go to refused. true when some were queued.
bool AcceptReportedLocked(std::unique_lock<std::mutex>& lock, Listening** reported, int count, Chain& refused) {
  bool queued = false;
  for (int i = 0; i < count; ++i) {
    Connection* turnedAway = nullptr;
    queued |= AcceptClientLocked(*reported[i], lock, turnedAway);
    if (turnedAway != nullptr) refused.Push(turnedAway);
  }
  return queued;
}

// Without the lock: closes the idle connections whose wait ran out and turns
// away the refused clients.
void EndWithoutAnswer(Chain& expired, Chain& refused) {
  while (Connection* ended = expired.Pop()) {
    if (ended->proxyHeaderDue) ReportMissingProxyHeader(*ended);
    CloseConnection(*ended);
    delete ended;
  }
  while (Connection* turnedAway = refused.Pop()) {
    ConsoleWrite("Queue is full\r\n");
    turnedAway->socket.ShutdownSend();
    delete turnedAway;  // closes the socket
  }
}

}  // namespace


bool Arm(Connection* connection, const ConnectionWait& wait) {
  switch (wait.on) {
    case WaitOn::kClient: break;
    // The client's socket stays watched while the responder is waited on:
    // a report of it only marks it stirred (see TakeReportsLocked).
    case WaitOn::kResponder: return shared.poller.Watch(*wait.responder, ResponderKeyOf(connection), wait.what);
    case WaitOn::kWakeUp:
      if (connection->watched) {
        // The client's bytes would only wake it early.
        shared.poller.Forget(connection->socket);
        connection->watched = false;
      }
      return true;
  }
  // The client's socket stays watched from one wait to the next: between
  // two requests of a kept-alive connection the watch costs nothing.
  connection->watched =
      shared.poller.Follow(connection->socket, connection, wait.what, std::exchange(connection->lookAnew, false));
  return connection->watched;
}

void Disarm(Connection* connection, const ConnectionWait& wait) {
  if (wait.on == WaitOn::kResponder) shared.poller.Forget(*wait.responder);
  if (wait.on == WaitOn::kClient) {
    shared.poller.Forget(connection->socket);
    connection->watched = false;
  }
}

bool ParkLocked(Connection* connection, const ConnectionWait& wait) {
  if (connection->reportedEarly) {
    connection->reportedEarly = false;
    if (wait.on == WaitOn::kResponder) shared.poller.Forget(*wait.responder);
    shared.ready.Push(connection);
    return true;
  }
  connection->parkedWait = wait;
  if (!shared.waits.Add(connection)) {
    connection->parkedWait.kind = WaitKind::kNone;
    return false;
  }
  // The poller's wait was timed before this connection came: it must wake in
  // time to end this wait too.
  if (shared.pollSlotTaken && wait.endsMs < shared.pollEndsMs) {
    shared.pollEndsMs = wait.endsMs;
    shared.poller.Wake();
  }
  return true;
}

void TakeAllParkedLocked(Chain& closing) {
  while (Connection* parked = shared.waits.First()) {
    UnparkAndForgetLocked(parked);
    closing.Push(parked);
  }
}

Turn WatchThePoller(std::unique_lock<std::mutex>& lock, std::int64_t& idleSince) {
  void* keys[kPollBatch];
  int count = WaitInPoller(lock, keys);
  ++shared.runningServers;  // it comes back for work: a taker, also while it accepts
  // A stop since the wait took every parked connection and is closing them,
  // and gave back every listening socket: the keys reported must not be
  // touched.
  if (stopRequested.load() != 0) count = 0;
  const std::int64_t now = MonotonicMs();
  Listening* reportedListenings[kPollBatch];
  const int listeningCount = TakeReportsLocked(keys, count, reportedListenings);
  // Reported connections were taken out first: bytes that came in time count.
  Chain expired;
  TakeOverdueLocked(now, expired);
  Chain refused;
  const bool queued = AcceptReportedLocked(lock, reportedListenings, listeningCount, refused);
  if (count > 0) idleSince = now;
  const bool grow = queued ? DispatchQueuedLocked() : DispatchLocked();
  if (expired.count > 0 || refused.count > 0 || grow) {
    lock.unlock();
    EndWithoutAnswer(expired, refused);
    if (grow) StartWorkerForWork();
    lock.lock();
  }
  --shared.runningServers;
  // The worker in the poll slot stays while the poller watches anything.
  if (count <= 0 && shared.waits.Empty() && shared.watchedListenings == 0 &&
      shared.queue.count + shared.ready.count == 0 && now - idleSince >= kWorkerIdleMs && RetireIfAboveMinimum()) {
    // Nothing is held back: the poll wait came first. A stop waiting for
    // workers sees the count or the wake-up.
    shared.workerEnded.notify_all();
    return Turn::kRetire;
  }
  return Turn::kGoOn;
}

}  // namespace halbek::pool

namespace halbek {

void WakeParked(Connection& connection) {
  using namespace pool;
  bool grow = false;
  {
    std::lock_guard lock(shared.lock);
    if (connection.parkedWait.kind == WaitKind::kNone) {
      connection.reportedEarly = true;  // its worker is about to park it, or serves it
      return;
    }
    UnparkLocked(&connection, /*reported=*/false);
    shared.ready.Push(&connection);
    grow = DispatchLocked();
  }
  if (grow) StartWorkerForWork();
}

}  // namespace halbek

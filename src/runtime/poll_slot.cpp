// Parking and the poll slot: a connection that waits for its peer holds no
// thread but waits here, in one of three kinds of wait, until the poller
// reports it (it then joins the ready list) or its wait runs out:
//   firstWaits      no byte of its first request yet    Timeout, then closed
//   keepAliveWaits  no byte of a later request yet      KeepAliveTimeout, then closed
//   timedWaits      a step under way (the rest of a     the step's own deadline, then
//                   head or of a PROXY header, a body   a worker ends the step
//                   being dropped, room to send)
// Idle waits are closed without a response or a log line, as a receive that
// timed out always was; a step that ran out is ended by a worker, so that a
// head that never came whole still gets its 400 and its log line.
// At most one worker at a time holds the poll slot: it waits in the poller,
// then moves what was reported to the ready list, ends the waits that ran
// out and accepts on the listening sockets reported.
#include <chrono>
#include <thread>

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


// Which list a parked connection is in: one that has had no request yet (its
// countdown still at the start) waits in firstWaits.
ParkedList& ListOf(const Connection& connection) {
  return connection.requestsLeft == Config().maxKeepAliveRequests ? firstWaits : keepAliveWaits;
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

// Lets go of the lock for the wait in the poller. The count of keys reported,
// or -1 when the wait failed.
int WaitInPoller(std::unique_lock<std::mutex>& lock, void** keys) {
  pollSlotTaken = true;
  const std::int64_t start = MonotonicMs();
  const int timeoutMs = PollTimeoutLocked(start);
  pollEndsMs = start + timeoutMs;
  lock.unlock();
  FlushAccessLog();
  const int count = poller.Wait(keys, kPollBatch, timeoutMs);
  // A poller that fails at once must not make its worker spin.
  if (count < 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPollerFailedPauseMs));
  lock.lock();
  pollSlotTaken = false;
  return count;
}

// Reported connections join the ready list; reported listening sockets are
// collected into listeningsOut (their count returned) and marked accepting.
int TakeReportsLocked(void** keys, int count, Listening** listeningsOut) {
  int listeningCount = 0;
  for (int i = 0; i < count; ++i) {
    if (Listening* listening = ListeningOf(keys[i])) {
      listening->accepting = true;  // from now on the stop waits for it
      listeningsOut[listeningCount++] = listening;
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
    const int waitMs = &list == &firstWaits ? Config().timeout : Config().keepAliveTimeout;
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

void TakeAllParkedLocked(Chain& closing) {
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
}

Turn WatchThePoller(std::unique_lock<std::mutex>& lock, std::int64_t& idleSince) {
  void* keys[kPollBatch];
  int count = WaitInPoller(lock, keys);
  ++runningServers;  // it comes back for work: a taker, also while it accepts
  // A stop since the wait took every parked connection and is closing them,
  // and gave back every listening socket: the keys reported must not be
  // touched. Without a stop a reported listening socket stays the pool's:
  // only the worker it is reported to gives it back, and the other ways
  // require the poll slot to be free.
  if (stopRequested.load() != 0) count = 0;
  const std::int64_t now = MonotonicMs();
  Listening* reportedListenings[kPollBatch];
  const int listeningCount = TakeReportsLocked(keys, count, reportedListenings);
  // Reported connections were taken out first: bytes that came in time count.
  Chain expired;
  TakeExpiredLocked(firstWaits, now, expired);
  TakeExpiredLocked(keepAliveWaits, now, expired);
  TakeOverdueStepsLocked(now);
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
  --runningServers;
  // The worker in the poll slot stays while the poller watches anything.
  if (count <= 0 && parkedCount == 0 && watchedListenings == 0 && queue.count + ready.count == 0 &&
      now - idleSince >= kWorkerIdleMs && RetireIfAboveMinimum()) {
    // Nothing is held back: the poll wait came first. A stop waiting for
    // workers sees the count or the wake-up.
    workerEnded.notify_all();
    return Turn::kRetire;
  }
  return Turn::kGoOn;
}

}  // namespace halbek::pool

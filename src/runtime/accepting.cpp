// Accepting in the pool: each block's listener thread opens its endpoint and
// its log, then hands its listening socket to the pool (AcceptInPool) and
// waits. The socket is non-blocking and watched by the poller like a parked
// connection; the worker it is reported to accepts one client, queues it and
// watches the socket again, then takes the oldest queued connection itself,
// so under load no thread wakes for a new client. The listener thread takes
// its socket back and accepts the old way (blocking, each client through
// EnqueueConnection) while accepts fail (it then retries in its paced way),
// while every worker is held by a peer and none may be added (so that new
// clients are still queued or refused at once), without a poller, and at the
// stop, which ends the watches before the sockets are closed.
#include <new>

#include "config/config.h"
#include "runtime/lifecycle.h"
#include "runtime/pool.h"
#include "runtime/pool_shared.h"
#include "runtime/reload.h"

namespace halbek {

namespace pool {


// Ends the watch of a listening socket and wakes its listener thread.
void GiveBackLocked(Listening& listening, int given) {
  shared.poller.Forget(listening.block->socket);
  listening.given = given;
  --shared.watchedListenings;
  shared.listeningChanged.notify_all();
}

void FreeRetiredLocked() {
  while (Listening* retired = shared.retiredListenings) {
    shared.retiredListenings = retired->next;
    delete retired;
  }
  while (Connection* retired = shared.retiredConnections.Pop()) delete retired;
}

void ReleaseLocked(Connection* connection) {
  if (shared.pollSlotTaken) {
    shared.retiredConnections.Push(connection);
    return;
  }
  delete connection;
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
      if (!AdoptConnection(*connection, &block)) {
        delete connection;  // its endpoint is closing: closed unanswered
        connection = nullptr;
      }
    } else {
      failed = result != kNoClientWaiting;
      delete connection;
      connection = nullptr;
    }
  }
  lock.lock();
  listening.accepting = false;
  // A stop or a reload may wait for this (a wake-up nobody waits for costs
  // no system call; the listener threads wait on another variable).
  shared.acceptingEnded.notify_all();
  if (stopRequested.load() != 0 || listening.given >= 0) {
    delete connection;  // closed unanswered
    return false;
  }
  if (failed || !shared.poller.Rearm(block.socket, KeyOf(&listening))) GiveBackLocked(listening, kListenerGivenBack);
  if (connection == nullptr) return false;
  if (shared.queue.count >= Config().maxQueueSize) {
    refused = connection;
    return false;
  }
  shared.queue.Push(connection);
  return true;
}

namespace {

// Has the listener thread's socket watched by the poller; false when it
// cannot be (the thread then accepts on it itself).
bool WatchListeningLocked(Listening& listening) {
  Socket& socket = listening.block->socket;
  if (!socket.SetNonBlocking(true)) return false;
  if (!shared.poller.Watch(socket, KeyOf(&listening))) {
    socket.SetNonBlocking(false);
    return false;
  }
  listening.next = shared.listenings;
  shared.listenings = &listening;
  ++shared.watchedListenings;
  return true;
}

// Takes a given-back record off the pool's list; it is freed now, or by the
// poll slot's holder when a wait under way may still report it.
void RetireListeningLocked(Listening* listening) {
  Listening** link = &shared.listenings;
  while (*link != listening) link = &(*link)->next;
  *link = listening->next;
  if (!shared.pollSlotTaken) {
    delete listening;
    return;
  }
  listening->next = shared.retiredListenings;
  shared.retiredListenings = listening;
}

}  // namespace

}  // namespace pool

using namespace pool;


int AcceptInPool(ServerBlock& block) {
  if (!shared.poller.IsOpen()) return kListenerKept;
  std::unique_lock lock(shared.lock);
  // The socket's mode changes under the lock: the stop sweep, which closes
  // it, takes the lock first.
  if (stopRequested.load() != 0 || block.endpointClosing.load()) return kListenerStopped;
  if (shared.runningServers + shared.wakesPending + shared.workersStarting == 0 &&
      shared.standbyWorkers <= shared.wakesPending && !shared.pollSlotTaken &&
      liveWorkers.load() >= Config().maxThreadPoolSize) {
    return kListenerGivenBack;  // every worker is held by a peer: nobody would take the clients
  }
  auto* listening = new (std::nothrow) Listening;
  if (listening == nullptr) return kListenerKept;
  listening->block = &block;
  if (!WatchListeningLocked(*listening)) {
    delete listening;
    return kListenerKept;
  }
  if (DispatchLocked()) {  // a worker must watch the poller for it
    lock.unlock();
    StartWorkerForWork();
    lock.lock();
  }
  shared.listeningChanged.wait(lock, [listening] { return listening->given >= 0; });
  const int given = listening->given;
  RetireListeningLocked(listening);
  if (given == kListenerGivenBack) {
    if (stopRequested.load() != 0) return kListenerStopped;
    block.socket.SetNonBlocking(false);
  }
  return given;
}

void StopAcceptingInPool(ServerBlock* only) {
  std::unique_lock lock(shared.lock);
  if (only == nullptr) stopRequested.store(1);
  const auto concerned = [only](const Listening* listening) { return only == nullptr || listening->block == only; };
  const auto anyAccepting = [&] {
    for (const Listening* listening = shared.listenings; listening != nullptr; listening = listening->next) {
      if (concerned(listening) && listening->accepting) return true;
    }
    return false;
  };
  shared.acceptingEnded.wait(lock, [&] { return !anyAccepting(); });
  for (Listening* listening = shared.listenings; listening != nullptr; listening = listening->next) {
    if (concerned(listening) && listening->given < 0) GiveBackLocked(*listening, kListenerStopped);
  }
}
}  // namespace halbek

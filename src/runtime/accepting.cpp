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
  poller.Forget(listening.block->socket);
  listening.given = given;
  --watchedListenings;
  listeningChanged.notify_all();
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
  if (stopRequested.load() != 0) {
    listeningChanged.notify_all();  // the stop waits for this
    delete connection;  // closed unanswered
    return false;
  }
  if (failed || !poller.Rearm(block.socket, KeyOf(&listening))) GiveBackLocked(listening, kListenerGivenBack);
  if (connection == nullptr) return false;
  if (queue.count >= Config().maxQueueSize) {
    refused = connection;
    return false;
  }
  queue.Push(connection);
  return true;
}

}  // namespace pool

using namespace pool;


int AcceptInPool(ServerBlock& block) {
  if (!poller.IsOpen()) return kListenerKept;
  Listening listening;
  listening.block = &block;
  std::unique_lock lock(queueLock);
  // The socket's mode changes under the lock: the stop sweep, which closes
  // it, takes the lock first.
  if (stopRequested.load() != 0 || block.endpointClosing.load()) return kListenerStopped;
  if (runningServers + wakesPending + workersStarting == 0 && standbyWorkers <= wakesPending && !pollSlotTaken &&
      liveWorkers.load() >= Config().maxThreadPoolSize) {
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

void StopAcceptingInPool(ServerBlock* only) {
  std::unique_lock lock(queueLock);
  if (only == nullptr) stopRequested.store(1);
  const auto concerned = [only](const Listening* listening) { return only == nullptr || listening->block == only; };
  const auto anyAccepting = [&] {
    for (const Listening* listening = listenings; listening != nullptr; listening = listening->next) {
      if (concerned(listening) && listening->accepting) return true;
    }
    return false;
  };
  listeningChanged.wait(lock, [&] { return !anyAccepting(); });
  for (Listening* listening = listenings; listening != nullptr; listening = listening->next) {
    if (concerned(listening) && listening->given < 0) GiveBackLocked(*listening, kListenerStopped);
  }
}
}  // namespace halbek

#include "runtime/pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "config/config.h"
#include "content/post.h"
#include "content/routing.h"
#include "http/parse.h"
#include "http/receive.h"
#include "http/response.h"
#include "platform/console.h"
#include "platform/thread.h"
#include "runtime/access_log.h"
#include "runtime/lifecycle.h"

namespace halbek {

std::atomic<int> liveWorkers{0};
std::atomic<int> busyWorkers{0};

namespace {

// The queue is guarded by queueLock; queueReady wakes one waiting worker per
// queued connection, and idle workers wake only to retire or to stop. Both
// live as long as the process: workers are never joined, and a condition
// variable must not be destroyed under its waiters.
std::mutex& queueLock = *new std::mutex;
std::condition_variable& queueReady = *new std::condition_variable;
std::condition_variable& workerEnded = *new std::condition_variable;
Connection* queueHead = nullptr;
Connection* queueTail = nullptr;
int queueCount = 0;
// Connections being served, so that the stop can wake their workers.
std::vector<Connection*>& servedConnections = *new std::vector<Connection*>;

// Asked-for stack size of a worker; the platform gives every worker its full stack.
inline constexpr std::size_t kRequestedWorkerStack = 4098;
// Client bytes left unread when the connection closes are drained first:
// closing with unread data would reset the connection and could destroy the
// response on its way to the client.
inline constexpr long kDrainMaxBytes = 64 * 1024;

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

Connection* TakeConnection() {
  std::unique_lock lock(queueLock);
  queueReady.wait_for(lock, std::chrono::milliseconds(kWorkerIdleMs),
                      [] { return queueCount > 0 || stopRequested.load() != 0; });
  if (queueCount == 0) return nullptr;
  Connection* connection = queueHead;
  queueHead = connection->next;
  if (queueHead == nullptr) queueTail = nullptr;
  connection->next = nullptr;
  --queueCount;
  busyWorkers.fetch_add(1);  // under the lock, so the growth test never sees it idle
  try {
    servedConnections.push_back(connection);
  } catch (const std::bad_alloc&) {
    // Served all the same; the stop just cannot wake this one early.
  }
  return connection;
}

void ConnectionServed(Connection* connection) {
  {
    std::lock_guard lock(queueLock);
    auto found = std::find(servedConnections.begin(), servedConnections.end(), connection);
    if (found != servedConnections.end()) {
      *found = servedConnections.back();
      servedConnections.pop_back();
    }
  }
  delete connection;
  busyWorkers.fetch_sub(1);
}

void WorkerEnds() {
  {
    std::lock_guard lock(queueLock);
    liveWorkers.fetch_sub(1);
  }
  workerEnded.notify_all();
}

// One request: false when nothing usable arrived and the connection must end.
bool RunRequestCycle(Connection& connection, std::string& head, int keepAliveTimeout) {
  // The wait for every request after the first is the keep-alive time-out.
  if (connection.requestsLeft != serverConfig.maxKeepAliveRequests) {
    connection.LimitReceiveWait(keepAliveTimeout);
  }
  if (ReceiveRequest(connection, head) != 1) return false;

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
  return true;
}

void CloseConnection(Connection& connection) {
  connection.socket.ShutdownSend();
  char scratch[4096];
  long drained = 0;
  long got;
  while (drained < kDrainMaxBytes && (got = connection.socket.ReceivePending(scratch, sizeof scratch)) > 0) {
    drained += got;
  }
  connection.socket.Close();
}

}  // namespace

void ServeConnection(Connection& connection) {
  const int timeout = serverConfig.timeout;
  const int keepAliveTimeout = serverConfig.keepAliveTimeout;
  connection.LimitReceiveWait(timeout);
  connection.socket.SetSendTimeout(timeout);
  std::string head;
  connection.requestsLeft = serverConfig.maxKeepAliveRequests;
  while (connection.requestsLeft != 0) {
    if (!RunRequestCycle(connection, head, keepAliveTimeout)) break;
    --connection.requestsLeft;
  }
  CloseConnection(connection);
}

int InitThreadPool(int count) {
  for (int i = 0; i < count; ++i) {
    if (!StartWorker(i)) {
      ConsolePrintf("ThreadPoolSize set to large %d\r\n", i);
      return 0;
    }
  }
  return 1;
}

int EnqueueConnection(Connection* connection) {
  bool grow = false;
  {
    std::lock_guard lock(queueLock);
    if (queueCount >= serverConfig.maxQueueSize) return 0;
    connection->next = nullptr;
    if (queueTail == nullptr) {
      queueHead = connection;
    } else {
      queueTail->next = connection;
    }
    queueTail = connection;
    ++queueCount;
    // Every queued connection claims one idle worker; one that finds none
    // brings a new worker, up to the most allowed.
    const int idle = liveWorkers.load() - busyWorkers.load();
    grow = queueCount > idle && liveWorkers.load() < serverConfig.maxThreadPoolSize;
  }
  if (grow) StartWorker(0);  // when it cannot start, a busy worker takes the connection later
  queueReady.notify_one();
  return 1;
}

void WorkerThread(int /*number*/) {
  if (stopRequested.load() != 0) {
    WorkerEnds();
    return;
  }
  for (;;) {
    if (Connection* connection = TakeConnection()) {
      ServeConnection(*connection);
      ConnectionServed(connection);
    } else if (RetireIfAboveMinimum()) {
      { std::lock_guard lock(queueLock); }  // a stop waiting for workers sees the count or the wake-up
      workerEnded.notify_all();
      return;
    }
    if (stopRequested.load() != 0) break;
  }
  WorkerEnds();
}

bool StopWorkerPool(int waitMs) {
  Connection* queued = nullptr;
  {
    std::lock_guard lock(queueLock);
    // Under the lock: a worker about to wait sees the flag or gets the wake-up.
    stopRequested.store(1);
    queued = queueHead;
    queueHead = queueTail = nullptr;
    queueCount = 0;
    for (Connection* connection : servedConnections) connection->socket.ShutdownBoth();
  }
  queueReady.notify_all();
  while (queued != nullptr) {
    Connection* next = queued->next;
    delete queued;  // never served: closed unanswered
    queued = next;
  }
  std::unique_lock lock(queueLock);
  return workerEnded.wait_for(lock, std::chrono::milliseconds(waitMs),
                              [] { return liveWorkers.load() == 0; });
}

}  // namespace halbek

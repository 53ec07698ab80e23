// Connections to FastCGI responders, kept between requests and shared by the
// workers; a request waits in a queue while its responder's are all busy.
// Internal to the FastCGI client (fastcgi*.cpp).
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace halbek {

struct Connection;
struct ResponderAddress;

// A request's wait for a connection to its responder, while as many as
// the limit are open and none is idle.
struct ResponderWaiter {
  Connection* connection = nullptr;  // woken when a place comes; null: its worker waits for it
  ResponderAddress* slot = nullptr;
  ResponderWaiter* next = nullptr;
  bool queued = false;
  bool granted = false;  // a place came: socket holds an idle connection, or is closed (open a new one)
  Socket socket;
};

// Connections to one responder address: the idle ones, how many are open in
// all (never past the limit), and the requests waiting for one, oldest first.
struct ResponderAddress {
  std::string address;
  std::vector<Socket> idle;
  int open = 0;
  int limit = 1;  // as the last request for a connection found it
  ResponderWaiter* first = nullptr;
  ResponderWaiter* last = nullptr;
};

// Connections to responders, kept between requests and shared by the workers.
// Lock order: this pool's lock, then the worker pool's (a wake-up takes it).
class ResponderPool {
 public:
  // A place for one connection to address: true with socket an idle
  // connection, or closed when a new one is to be opened in the place;
  // false when the waiter was queued for one (behind those queued before).
  // Without a waiter, false at once.
  bool Acquire(const std::string& address, int limit, ResponderWaiter* waiter, Socket& socket);

  // The place a queued waiter was given, as Acquire gives it: true; false
  // while it still waits. With leave, one still waiting leaves the queue.
  bool Collect(ResponderWaiter& waiter, Socket& socket, bool leave);

  // Waits up to timeoutMs (0: no limit) for a queued waiter's place.
  void AwaitPlace(ResponderWaiter& waiter, int timeoutMs);

  // The waiter's request ended: it leaves the queue, and a place it was
  // given and did not take goes to the next one.
  void Cancel(ResponderWaiter& waiter);

  // The connection may carry another request.
  void PutBack(const std::string& address, Socket& socket);

  // A connection was closed, or a place went unused.
  void Drop(const std::string& address);

 private:
  ResponderAddress& Find(const std::string& address);
  void LeaveLocked(ResponderWaiter& waiter);
  // Hands the places there are to the oldest waiters and wakes them.
  void GrantLocked(ResponderAddress& slot);

  std::mutex mutex_;
  std::condition_variable freed_;      // a worker that waits itself for a place waits here
  std::list<ResponderAddress> addresses_;  // a few: one per FastCGI address; never moved
};

// The one pool of the process.
ResponderPool& Pool();

}  // namespace halbek

// Every parked connection, by the end of its wait (parkedWait.endsMs, as
// recorded when it parked): waits of any length, idle ones and steps under
// way, side by side, so that a reload that changes a time-out leaves the
// waits already running as they were. A binary heap; each connection keeps
// its place in it (timedIndex), so that any one leaves in logarithmic time.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "http/connection.h"

namespace halbek {

class TimedWaits {
 public:
  // false without memory (the connection is then not added).
  bool Add(Connection* connection) {
    try {
      heap_.push_back(connection);
    } catch (const std::bad_alloc&) {
      return false;
    }
    Up(heap_.size() - 1);
    return true;
  }

  void Remove(Connection* connection) {
    const auto at = static_cast<std::size_t>(connection->timedIndex);
    connection->timedIndex = -1;
    Connection* last = heap_.back();
    heap_.pop_back();
    if (last == connection) return;
    Put(at, last);
    Up(at);
    Down(static_cast<std::size_t>(last->timedIndex));
  }

  // The connection whose wait ends first; nullptr when there is none.
  Connection* First() const { return heap_.empty() ? nullptr : heap_.front(); }
  bool Empty() const { return heap_.empty(); }
  int Count() const { return static_cast<int>(heap_.size()); }

 private:
  void Put(std::size_t at, Connection* connection) {
    heap_[at] = connection;
    connection->timedIndex = static_cast<int>(at);
  }
  void Up(std::size_t at) {
    Connection* moving = heap_[at];
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (heap_[parent]->parkedWait.endsMs <= moving->parkedWait.endsMs) break;
      Put(at, heap_[parent]);
      at = parent;
    }
    Put(at, moving);
  }
  void Down(std::size_t at) {
    Connection* moving = heap_[at];
    for (;;) {
      std::size_t child = 2 * at + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && heap_[child + 1]->parkedWait.endsMs < heap_[child]->parkedWait.endsMs) ++child;
      if (moving->parkedWait.endsMs <= heap_[child]->parkedWait.endsMs) break;
      Put(at, heap_[child]);
      at = child;
    }
    Put(at, moving);
  }

  std::vector<Connection*> heap_;
};

}  // namespace halbek

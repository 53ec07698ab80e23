// Parked connections whose wait has a deadline of its own (the rest of a
// head, a body being dropped, room to send): unlike the idle waits, which all
// last as long and so end in the order they began, these end in any order.
// A binary heap on waitEndsMs; each connection keeps its place in it
// (timedIndex), so that any one leaves in logarithmic time.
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

 private:
  void Put(std::size_t at, Connection* connection) {
    heap_[at] = connection;
    connection->timedIndex = static_cast<int>(at);
  }
  void Up(std::size_t at) {
    Connection* moving = heap_[at];
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (heap_[parent]->waitEndsMs <= moving->waitEndsMs) break;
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
      if (child + 1 < heap_.size() && heap_[child + 1]->waitEndsMs < heap_[child]->waitEndsMs) ++child;
      if (moving->waitEndsMs <= heap_[child]->waitEndsMs) break;
      Put(at, heap_[child]);
      at = child;
    }
    Put(at, moving);
  }

  std::vector<Connection*> heap_;
};

}  // namespace halbek

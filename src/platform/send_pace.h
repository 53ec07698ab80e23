// How long a send that found no room may wait for its client, the same on
// every backend (each does the waiting itself). Once a send has had to wait,
// the client must take kMinBytesPerTimeout in every span of the send
// time-out, or the sending call gives up; one that takes nothing at all gives
// up after one time-out.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/socket.h"

namespace halbek {

class SendPace {
 public:
  explicit SendPace(int timeoutMs) : timeout_(timeoutMs) {}

  // With the bytes the call has sent so far: how long the next wait for room
  // may take in milliseconds (0: no limit), or -1 when the client is too slow.
  int NextWaitMs(std::uint64_t sent) {
    const auto now = Clock::now();
    if (!waited_ || sent - base_ >= static_cast<std::uint64_t>(kMinBytesPerTimeout)) {
      waited_ = true;
      since_ = now;
      base_ = sent;
    }
    if (timeout_.count() <= 0) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(since_ + timeout_ - now);
    return left.count() <= 0 ? -1 : static_cast<int>(left.count());
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds timeout_;
  bool waited_ = false;
  Clock::time_point since_{};
  std::uint64_t base_ = 0;
};

}  // namespace halbek

/*
 * Lets the stop end every peer wait: EndPeerWaits sets a flag and writes to an eventfd that is
 * never read, so every later WaitForPeer sees it readable. Each pass rechecks the flag, recomputes
 * the time left and retries after EINTR.
 */
#include "platform/posix/peer_waits.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/wait_hook.h"

namespace halbek {

namespace {

std::atomic<bool> ended{false};

// Made on first use; -1 when it cannot be made (waits then end by their
// peers or time-outs only).
int EndedDescriptor() {
  // The function-local static is made once, even when several threads ask at the same time.
  static const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return descriptor;
}

}  // namespace

void EndPeerWaits() {
  ended.store(true);
  const int descriptor = EndedDescriptor();
  if (descriptor < 0) return;
  const std::uint64_t one = 1;  // never drained: every later poll sees it
  [[maybe_unused]] const ssize_t ignored = ::write(descriptor, &one, sizeof one);
}

bool PeerWaitsEnded() { return ended.load(std::memory_order_relaxed); }

bool WaitForPeer(int fd, short events, int timeoutMs) {
  BeforeWait();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    if (PeerWaitsEnded()) return false;
    pollfd entries[2] = {{fd, events, 0}, {EndedDescriptor(), POLLIN, 0}};
    int pollMs = -1;
    if (timeoutMs > 0) {
      // Rounding up keeps a remainder under a millisecond from polling 0 ms too early: 0.3 ms left
      // polls for 1 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollMs = left > 0 ? static_cast<int>(left) : 0;
    }
    const int ready = ::poll(entries, entries[1].fd >= 0 ? 2 : 1, pollMs);
    // true only when the stop descriptor stayed quiet.
    if (ready > 0) return entries[1].revents == 0;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace halbek

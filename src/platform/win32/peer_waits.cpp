#include "platform/win32/peer_waits.h"

#include <atomic>

#include "platform/wait_hook.h"

namespace halbek {

namespace {

// The longest slice of a socket wait: how late the stop may end one.
constexpr int kSocketWaitSliceMs = 50;

std::atomic<bool> ended{false};

// Manual-reset, set at the stop and never reset. nullptr when it cannot be
// made: pipe waits then end by their peers or time-outs only.
HANDLE EndedEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

}  // namespace

void EndPeerWaits() {
  ended.store(true);
  if (const HANDLE event = EndedEvent(); event != nullptr) ::SetEvent(event);
}

bool PeerWaitsEnded() { return ended.load(std::memory_order_relaxed); }

bool WaitForSocketPeer(SOCKET s, short events, int timeoutMs) {
  BeforeWait();
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    if (PeerWaitsEnded()) return false;
    int sliceMs = kSocketWaitSliceMs;
    if (timeoutMs > 0) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return false;
      if (deadline - now < static_cast<ULONGLONG>(sliceMs)) sliceMs = static_cast<int>(deadline - now);
    }
    WSAPOLLFD entry{};
    entry.fd = s;
    entry.events = events;
    if (::WSAPoll(&entry, 1, sliceMs) != 0) return true;
  }
}

bool WaitForEventPeer(HANDLE event, int timeoutMs) {
  BeforeWait();
  if (PeerWaitsEnded()) return false;
  const HANDLE ended = EndedEvent();
  const HANDLE both[2] = {event, ended};
  const DWORD wait = ::WaitForMultipleObjects(ended != nullptr ? 2 : 1, both, FALSE,
                                              timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : INFINITE);
  return wait == WAIT_OBJECT_0;
}

}  // namespace halbek

// Checks of the Windows platform layer that only a Windows program can make:
// the poller's contract, the waits of non-blocking client sockets and the
// wait for started threads to be gone. Prints
// one line per failed check and "ok" at the end when none failed; the exit
// status is the number of failures. Every wait is bounded by a time-out or
// by an event the probe itself brings about.
#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/poller.h"
#include "platform/socket.h"
#include "probe_check.h"
#include "platform/thread.h"

namespace {

using halbek::Poller;
using halbek::Socket;

using probe::Check;
using probe::failures;

// A waiting that ends only by an event: a poller that missed it hangs the
// probe, and the test's time-out reports that.
constexpr int kNoLimit = -1;

struct Pair {
  Socket near;
  Socket far;
  bool made = halbek::CreateSocketPair(near, far);
};

void PollerContract() {
  Poller poller;
  Check(poller.Open(), "the poller opens");
  void* keys[8];
  int first = 1;
  int second = 2;
  Pair a;
  Pair b;
  Check(a.made && b.made, "socket pairs are made");

  Check(poller.Watch(a.far, &first), "a watch is taken");
  Check(poller.Wait(keys, 8, 0) == 0, "a quiet socket is not reported");

  a.near.SendAll("x");
  int got = poller.Wait(keys, 8, kNoLimit);
  Check(got == 1 && keys[0] == &first, "bytes are reported with the socket's key");
  // The byte is still unread: only the watch's one report keeps it quiet.
  Check(poller.Wait(keys, 8, 0) == 0, "a reported socket is not reported again before Rearm");
  Check(poller.Rearm(a.far, &second), "a rearm is taken");
  got = poller.Wait(keys, 8, 0);
  Check(got == 1 && keys[0] == &second, "a rearmed socket with unread bytes is reported at once, new key");

  poller.Rearm(a.far, &first);
  poller.Forget(a.far);
  Check(poller.Wait(keys, 8, 0) == 0, "a forgotten socket is not reported");

  // Several wakes before a wait end one wait.
  poller.Wake();
  poller.Wake();
  Check(poller.Wait(keys, 8, kNoLimit) == 0, "a wake before the wait ends it");
  Check(poller.Wait(keys, 8, 0) == 0, "nothing left to report after the wake");

  // A wake and a new watch from other threads reach the wait under way.
  std::thread waker([&] { poller.Wake(); });
  Check(poller.Wait(keys, 8, kNoLimit) == 0, "a wake from another thread ends the wait");
  waker.join();
  b.near.SendAll("y");
  std::thread watcher([&] { poller.Watch(b.far, &second); });
  got = poller.Wait(keys, 8, kNoLimit);
  watcher.join();
  Check(got == 1 && keys[0] == &second, "a socket watched during the wait is reported by it");

  // A peer that closes is reported, with nothing to read.
  Pair c;
  poller.Watch(c.far, &first);
  c.near.Close();
  got = poller.Wait(keys, 8, kNoLimit);
  char byte;
  Check(got == 1 && keys[0] == &first && c.far.Receive(&byte, 1) == 0, "a closed peer is reported");

  // A forgotten socket closed while a wait runs ends neither the wait nor the poller.
  Pair d;
  poller.Watch(d.far, &first);
  std::thread closer([&] {
    poller.Forget(d.far);
    d.far.Close();
    poller.Watch(a.far, &second);  // unread bytes: reported at once
  });
  got = poller.Wait(keys, 8, kNoLimit);
  closer.join();
  Check(got == 1 && keys[0] == &second, "a socket closed after Forget is never reported");
}

void ClientSocketWaits() {
  Pair p;
  char buffer[16];
  Check(!p.far.HasPendingInput(), "nothing pending on a quiet socket");
  p.far.SetReceiveTimeout(50);
  Check(p.far.Receive(buffer, sizeof buffer) == -1, "a receive times out");
  Check(p.far.ReceivePending(buffer, sizeof buffer) == -1, "a pending receive never waits");
  p.near.SendAll("abc");
  Check(p.far.HasPendingInput(), "bytes are pending");
  Check(p.far.HasPendingInput(), "looking takes nothing");
  Check(p.far.Receive(buffer, sizeof buffer) == 3, "the bytes are received");
  p.near.ShutdownSend();
  Check(p.far.HasPendingInput(), "the peer's close is pending");

  // A client that takes nothing is given up on after the send time-out.
  Pair q;
  q.near.SetSendTimeout(100);
  const std::string large(32 << 20, 'z');
  Check(q.near.SendAll(large.data(), large.size()) == -1, "a send to a client that takes nothing ends");

  // One that takes it all gets it all.
  Pair r;
  r.near.SetSendTimeout(2000);
  std::thread reader([&] {
    std::vector<char> sink(1 << 16);
    long total = 0;
    long n;
    while ((n = r.far.Receive(sink.data(), sink.size())) > 0) total += n;
    Check(total == static_cast<long>(large.size()), "the reader gets every byte");
  });
  Check(r.near.SendAll(large.data(), large.size()) == static_cast<long>(large.size()), "a send to a reader completes");
  r.near.ShutdownSend();
  reader.join();
}

// A thread's way out: its thread-local destructor counts it.
std::atomic<int> threadsGone{0};
struct LeavesAMark {
  ~LeavesAMark() { threadsGone.fetch_add(1); }
};

void StartedThreadsEnd() {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto body = [](void* wait) {
    thread_local LeavesAMark mark;
    (void)mark;
    static_cast<std::shared_future<void>*>(wait)->wait();
  };
  for (int i = 0; i < 3; ++i) Check(halbek::StartDetachedThread(body, &released, 0) == 0, "a thread starts");
  Check(!halbek::WaitForStartedThreads(50), "the wait gives up on threads held in their bodies");
  release.set_value();
  Check(halbek::WaitForStartedThreads(10000), "the wait sees the threads end");
  Check(threadsGone.load() == 3, "everything of the threads' ends has run");
  Check(halbek::WaitForStartedThreads(0), "nothing is left to wait for");
}

}  // namespace

int main() {
  if (halbek::SocketStartup() != 0) {
    std::printf("FAILED: socket start-up\n");
    return 1;
  }
  PollerContract();
  ClientSocketWaits();
  StartedThreadsEnd();
  halbek::SocketCleanup();
  if (failures == 0) std::printf("ok\n");
  return failures;
}

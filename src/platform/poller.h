// Waits on many sockets at once, so that a connection waiting for its next
// request holds no thread: the worker pool parks idle connections here and
// one worker at a time waits for any of them to have bytes to read.
//
// What every backend must provide (Linux: epoll; Windows: WSAPoll over the
// watched set, kept from one wait to the next):
// - One-shot watches. Watch(socket, key) starts watching a socket that is
//   not watched; Rearm(socket, key) watches it again after Wait reported it.
//   A watched socket is reported once, by one Wait, as soon as it has bytes
//   to read (or room to send, when watched for that), the peer closed it or it failed (already true when watched:
//   reported at once). After that report it is not watched until Rearm.
//   A backend without the distinction may treat Watch and Rearm alike.
//   A reported watch needs no Forget: the socket stays silent until it is
//   watched again (Watch on such a socket acts as Rearm, with any key), and
//   closing it ends the watch.
// - Follow(socket, key, what) is for a client connection's own socket: the
//   watch stays after a report, so that a connection that goes from one
//   request to the next costs no change to the watch. Follow again names
//   what is waited for next. Such a socket may be reported whenever bytes
//   or room come (or the peer closes or fails), also while nobody waits for
//   it: the caller takes a report it did not wait for as a hint, and frees
//   what the key names only once no Wait under way can have taken a report
//   of it. A socket with unread bytes (or room, when followed for that) when
//   Follow is called is reported by the next Wait, unless a receive since
//   the last Follow found the system's queue empty: then whatever comes
//   after that receive is reported anyway, and Follow needs no system call.
//   A backend may also treat Follow as Watch (or Rearm): the caller's
//   handling covers both.
// - Forget(socket) ends the watch of a socket that will be closed or served
//   elsewhere; after it returns, no Wait that starts reports the socket's key.
//   A Wait under way may have taken its report already: the caller keeps
//   what the key names until that Wait's reports have been read. The caller
//   forgets every socket it closes while watched.
// - Wait fills keys with up to capacity reported keys and returns their
//   count: at once when some are ready, else after the first one becomes
//   ready, after Wake, or when timeoutMs (-1: no limit) has passed, with 0.
//   -1 on an error. The pool lets one thread at a time call Wait.
// - Wake() may be called from any thread at any time: the Wait under way, or
//   else the next one, returns without waiting. Several Wakes before a Wait
//   count as one.
// - Watch, Rearm and Forget may be called from any thread, also while another
//   thread is in Wait; the change holds for the Wait under way.
// Nothing here reads or writes the sockets: the caller receives and sends.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace halbek {

class Poller {
 public:
  Poller() = default;
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Creates the kernel object; false (with nothing created) on failure.
  bool Open();
  bool IsOpen() const { return handle_ >= 0; }

  // true when the watch is in place; false on an error (the socket is then
  // not watched).
  // A watch is for what the caller waits for: bytes to read (also the
  // peer's close), or room to send.
  bool Watch(Socket& socket, void* key, IoWait what = IoWait::kReadable);
  bool Rearm(Socket& socket, void* key, IoWait what = IoWait::kReadable);
  // lookAnew: a report of the socket was taken for something else, so bytes
  // may wait that no receive has seen: the system looks at the socket anew.
  bool Follow(Socket& socket, void* key, IoWait what, bool lookAnew = false);
  void Forget(Socket& socket);

  int Wait(void** keys, int capacity, int timeoutMs);
  void Wake();

 private:
  std::intptr_t handle_ = -1;  // the epoll set, or the backend's own object
  std::intptr_t waker_ = -1;   // what Wake signals (an eventfd on Linux)
};

}  // namespace halbek

#include "platform/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace halbek {

namespace {

// The waker's events carry this key; callers never see it.
void* const kWakerKey = nullptr;
// Reported events are taken in batches of at most this many per call.
constexpr int kEventBatch = 64;

// What a socket's watch is for, as Socket::followedFor_ keeps it.
constexpr unsigned char kNotFollowed = 0;
constexpr unsigned char kFollowedReadable = 1;
constexpr unsigned char kFollowedWritable = 2;

// Peer closes come with EPOLLIN (a read of 0) and errors always.
std::uint32_t EventsFor(IoWait what) { return what == IoWait::kWritable ? EPOLLOUT : EPOLLIN | EPOLLRDHUP; }

bool Control(std::intptr_t poller, int operation, std::intptr_t fd, void* key, std::uint32_t events) {
  if (poller < 0 || fd < 0) return false;
  epoll_event event{};
  event.events = events;
  event.data.ptr = key;
  return ::epoll_ctl(static_cast<int>(poller), operation, static_cast<int>(fd), &event) == 0;
}

}  // namespace

Poller::~Poller() {
  if (waker_ >= 0) ::close(static_cast<int>(waker_));
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool Poller::Open() {
  if (handle_ >= 0) return true;
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return false;
  const int waker = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (waker < 0) {
    ::close(set);
    return false;
  }
  // The waker stays watched (level-triggered) until Wait drains it.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = kWakerKey;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, waker, &event) != 0) {
    ::close(waker);
    ::close(set);
    return false;
  }
  handle_ = set;
  waker_ = waker;
  return true;
}

// A socket whose one-shot watch was reported stays in the set, silent, until
// it is watched again: that costs one change instead of a removal and an
// addition, and its close takes it out (see Socket::Close).
bool Poller::Watch(Socket& socket, void* key, IoWait what) {
  const std::intptr_t fd = socket.NativeHandle();
  if (handle_ < 0 || fd < 0) return false;
  const std::uint32_t events = EventsFor(what) | EPOLLONESHOT;
  socket.followedFor_ = kNotFollowed;
  if (socket.followedBy_.load(std::memory_order_acquire) == handle_) {
    if (Control(handle_, EPOLL_CTL_MOD, fd, key, events)) return true;
    if (errno != ENOENT) return false;  // ENOENT: the socket was closed and made anew
  }
  const bool done = Control(handle_, EPOLL_CTL_ADD, fd, key, events);
  socket.followedBy_.store(done ? handle_ : -1, std::memory_order_release);
  return done;
}

bool Poller::Rearm(Socket& socket, void* key, IoWait what) {
  return Control(handle_, EPOLL_CTL_MOD, socket.NativeHandle(), key, EventsFor(what) | EPOLLONESHOT);
}

// Edge-triggered: every arrival of bytes (or of room) is reported once. A
// change of the watch makes the kernel look at the socket anew, so bytes
// that came unseen are reported at once; left as it is, only what comes
// after is, which is enough once a receive found the queue empty.
bool Poller::Follow(Socket& socket, void* key, IoWait what, bool lookAnew) {
  const unsigned char wanted = what == IoWait::kWritable ? kFollowedWritable : kFollowedReadable;
  const bool drained = socket.drained_ && !lookAnew;
  socket.drained_ = false;
  if (socket.followedFor_ == wanted && wanted == kFollowedReadable && drained) return true;
  const std::intptr_t fd = socket.NativeHandle();
  if (handle_ < 0 || fd < 0) return false;
  const std::uint32_t events = EventsFor(what) | EPOLLET;
  bool done = false;
  if (socket.followedBy_.load(std::memory_order_acquire) == handle_) {
    done = Control(handle_, EPOLL_CTL_MOD, fd, key, events);
    if (!done && errno != ENOENT) return false;  // ENOENT: the socket was closed and made anew
  }
  if (!done) done = Control(handle_, EPOLL_CTL_ADD, fd, key, events);
  socket.followedFor_ = done ? wanted : kNotFollowed;
  socket.followedBy_.store(done ? handle_ : -1, std::memory_order_release);
  return done;
}

void Poller::Forget(Socket& socket) {
  socket.followedFor_ = kNotFollowed;
  socket.followedBy_.store(-1, std::memory_order_release);
  const std::intptr_t fd = socket.NativeHandle();
  if (handle_ < 0 || fd < 0) return;
  ::epoll_ctl(static_cast<int>(handle_), EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
}

int Poller::Wait(void** keys, int capacity, int timeoutMs) {
  if (handle_ < 0 || capacity <= 0) return -1;
  epoll_event events[kEventBatch];
  const int room = capacity < kEventBatch ? capacity : kEventBatch;
  int got;
  do {
    got = ::epoll_wait(static_cast<int>(handle_), events, room, timeoutMs);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  int count = 0;
  for (int i = 0; i < got; ++i) {
    if (events[i].data.ptr == kWakerKey) {
      std::uint64_t drained;
      [[maybe_unused]] const ssize_t ignored = ::read(static_cast<int>(waker_), &drained, sizeof drained);
      continue;
    }
    keys[count++] = events[i].data.ptr;
  }
  return count;
}

void Poller::Wake() {
  if (waker_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(static_cast<int>(waker_), &one, sizeof one);
}

}  // namespace halbek

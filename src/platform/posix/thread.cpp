#include "platform/thread.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

namespace halbek {

namespace {

struct ThreadStart {
  void (*body)(void*);
  void* argument;
};

void* RunThread(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.body(start.argument);
  return nullptr;
}

// The threads not yet joined. Joinable, so that the end can know them gone;
// one that has ended is joined when the next thread starts. They live as
// long as the process.
std::mutex& startedLock = *new std::mutex;
std::vector<pthread_t>& startedThreads = *new std::vector<pthread_t>;

// Under startedLock.
void JoinEndedLocked() {
  std::erase_if(startedThreads, [](pthread_t thread) { return pthread_tryjoin_np(thread, nullptr) == 0; });
}

}  // namespace

int StartDetachedThread(void (*body)(void*), void* argument, std::size_t stackSize) {
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  if (start == nullptr) return ENOMEM;
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) {
    delete start;
    return error;
  }
  // The request path relies on at least this much stack, whatever was configured.
  pthread_attr_setstacksize(&attributes, stackSize > kWorkerStackSize ? stackSize : kWorkerStackSize);
  std::lock_guard lock(startedLock);
  JoinEndedLocked();
  pthread_t thread;
  error = pthread_create(&thread, &attributes, RunThread, start);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete start;
    return error;
  }
  try {
    startedThreads.push_back(thread);
  } catch (const std::bad_alloc&) {
    pthread_detach(thread);  // the end cannot wait for this one
  }
  return 0;
}

bool WaitForStartedThreads(int timeoutMs) {
  const long long waitMs = timeoutMs > 0 ? timeoutMs : 0;
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);  // the clock the timed join takes
  const long long nanoseconds = deadline.tv_nsec + waitMs % 1000 * 1000000LL;
  deadline.tv_sec += static_cast<time_t>(waitMs / 1000 + nanoseconds / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
  for (;;) {
    pthread_t thread;
    {
      std::lock_guard lock(startedLock);
      if (startedThreads.empty()) return true;
      thread = startedThreads.back();  // ours now: nobody else joins it
      startedThreads.pop_back();
    }
    if (pthread_timedjoin_np(thread, nullptr, &deadline) != 0) {
      std::lock_guard lock(startedLock);
      try {
        startedThreads.push_back(thread);  // a later wait may still see it end
      } catch (const std::bad_alloc&) {
        pthread_detach(thread);
      }
      return false;
    }
  }
}

}  // namespace halbek

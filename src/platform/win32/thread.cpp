#include "platform/thread.h"

#include <process.h>

#include <mutex>
#include <new>
#include <vector>

#include "platform/win32/started_threads.h"

namespace halbek {

namespace {

struct ThreadStart {
  void (*body)(void*);
  void* argument;
};

unsigned __stdcall RunThread(void* raw) {
  const ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.body(start.argument);
  return 0;
}

// Handles of the threads not yet seen to end. They live as long as the
// process: a thread may add itself while the program ends.
std::mutex& startedLock = *new std::mutex;
std::vector<HANDLE>& startedThreads = *new std::vector<HANDLE>;

// Closes the handles of threads that have ended, so that the list holds
// about as many as there are threads alive. Under startedLock.
void ForgetEndedLocked() {
  std::erase_if(startedThreads, [](HANDLE thread) {
    if (::WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) return false;
    ::CloseHandle(thread);
    return true;
  });
}

}  // namespace

void AdoptThreadHandle(HANDLE thread) {
  std::lock_guard lock(startedLock);
  ForgetEndedLocked();
  try {
    startedThreads.push_back(thread);
  } catch (const std::bad_alloc&) {
    ::CloseHandle(thread);  // the end cannot wait for this one
  }
}

int StartDetachedThread(void (*body)(void*), void* argument, std::size_t stackSize) {
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  if (start == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  // The size is the reservation, never below what the request path relies on;
  // the system commits pages as the stack grows.
  const std::size_t reserve = stackSize > kWorkerStackSize ? stackSize : kWorkerStackSize;
  const std::uintptr_t thread = ::_beginthreadex(nullptr, static_cast<unsigned>(reserve), RunThread, start,
                                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    const int error = LastError();
    delete start;
    return error;
  }
  AdoptThreadHandle(reinterpret_cast<HANDLE>(thread));
  return 0;
}

bool WaitForStartedThreads(int timeoutMs) {
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    HANDLE thread;
    {
      std::lock_guard lock(startedLock);
      if (startedThreads.empty()) return true;
      thread = startedThreads.back();  // ours now: no other call closes it under the wait
      startedThreads.pop_back();
    }
    // Outside the lock: an ending thread may still add one (a reaper).
    const ULONGLONG now = ::GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (::WaitForSingleObject(thread, left) != WAIT_OBJECT_0) {
      AdoptThreadHandle(thread);  // a later wait may still see it end
      return false;
    }
    ::CloseHandle(thread);
  }
}

}  // namespace halbek

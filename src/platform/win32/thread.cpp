#include "platform/thread.h"

#include <process.h>

#include <new>

#include "platform/win32/wide.h"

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

}  // namespace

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
  ::CloseHandle(reinterpret_cast<HANDLE>(thread));  // detached: nobody waits for it
  return 0;
}

}  // namespace halbek

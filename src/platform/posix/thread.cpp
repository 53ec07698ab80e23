#include "platform/thread.h"

#include <pthread.h>

#include <cerrno>
#include <new>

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
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  error = pthread_create(&thread, &attributes, RunThread, start);
  pthread_attr_destroy(&attributes);
  if (error != 0) delete start;
  return error;
}

}  // namespace halbek

/*
 * Keeps one wait hook per thread in a thread-local slot and runs it on request.
 */
#include "platform/wait_hook.h"

namespace halbek {

namespace {
thread_local WaitHook threadHook = nullptr;
}

void SetThreadWaitHook(WaitHook hook) { threadHook = hook; }

void BeforeWait() {
  if (threadHook != nullptr) threadHook();
}

}  // namespace halbek

// Threads with an explicit stack size.
#pragma once

#include <cstddef>

namespace halbek {

// The stack every worker gets, whatever size was asked for: the request path
// keeps buffers of up to about 21 KB on it.
inline constexpr std::size_t kWorkerStackSize = 1024 * 1024;

// Starts a thread running body(argument) that nobody has to join. 0 or error code.
int StartDetachedThread(void (*body)(void*), void* argument, std::size_t stackSize);

// For the end of a program: waits up to timeoutMs until every thread
// StartDetachedThread started (Windows: also the CGI reapers and the console
// event threads) has ended completely. A thread whose body has returned still
// runs its way out (thread-local destructors, the runtime's per-thread
// clean-up); a process that ends under it can crash. true when all have.
bool WaitForStartedThreads(int timeoutMs);

}  // namespace halbek

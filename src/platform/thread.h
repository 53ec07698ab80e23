// Threads with an explicit stack size.
#pragma once

#include <cstddef>

namespace halbek {

// The stack every worker gets, whatever size was asked for: the request path
// keeps buffers of up to about 21 KB on it.
inline constexpr std::size_t kWorkerStackSize = 1024 * 1024;

// Starts a detached thread running body(argument). 0 or error code.
int StartDetachedThread(void (*body)(void*), void* argument, std::size_t stackSize);

}  // namespace halbek

// Shared by the Windows backend: threads the program's end waits for.
#pragma once

#include "platform/win32/wide.h"

namespace halbek {

// Takes a handle of a thread (with SYNCHRONIZE access) that
// WaitForStartedThreads is to wait for; the handle is closed once the thread
// has ended.
void AdoptThreadHandle(HANDLE thread);

}  // namespace halbek

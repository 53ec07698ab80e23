// The stop flag, the stop sweep and the working directory.
#pragma once

#include <atomic>
#include <string>

namespace halbek {

// 0 until the stop, then 1; never reset.
extern std::atomic<int> stopRequested;

// Cuts programPath after its last '/', makes that directory the working
// directory and the default serverRoot. A path without '/' changes nothing.
// 0, or 1 when the directory does not fit serverRoot (nothing is changed then).
int SetWorkingDirectory(std::string& programPath);

// The stop sweep: sets stopRequested and shuts down and closes every
// listening socket. With printDots, prints one "." per server block.
void StopAllListeners(bool printDots = false);

// Starts one listener thread per server block. Returns how many were started.
int StartListenerThreads();
// Waits until every listener thread has ended; timeoutMs < 0 waits without
// limit. true when they all have.
bool WaitForListenerThreads(int timeoutMs);

}  // namespace halbek

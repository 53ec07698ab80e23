// The stop flag, the stop sweep and the working directory.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "config/config.h"

namespace halbek {

// 0 until the stop, then 1; never reset.
extern std::atomic<int> stopRequested;

// Cuts programPath after its last '/', makes that directory the working
// directory and the default serverRoot. A path without '/' changes nothing.
// 0, or 1 when the directory does not fit serverRoot (nothing is changed then).
int SetWorkingDirectory(std::string& programPath);
// The program's directory as SetWorkingDirectory found it, ending in '/':
// the serverRoot of every configuration that names none.
const std::string& ProgramDirectory();

// The stop sweep: sets stopRequested and shuts down and closes every
// listening socket. With printDots, prints one "." per server block.
void StopAllListeners(bool printDots = false);
// Ends one endpoint that a reload dropped: its listener thread ends, the
// others and the workers go on.
void CloseEndpoint(ServerBlock& endpoint);
// A listener thread for a block whose endpoint and log a reload has opened;
// holder keeps the block's configuration for as long as it accepts.
bool StartEndpointThread(ServerBlock& block, std::shared_ptr<ServerConfig> holder);

// Starts one listener thread per server block. Returns how many were started.
int StartListenerThreads();
// Waits until every listener thread has ended; timeoutMs < 0 waits without
// limit. true when they all have.
bool WaitForListenerThreads(int timeoutMs);

}  // namespace halbek

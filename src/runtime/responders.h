// FastCGISpawn: FastCGI responders the server starts itself, each listening
// at an address of its own (a Unix socket in a private directory, or a
// loopback port where there are none), started again when one ends, and
// ended at the stop and when a reload drops their line.
#pragma once

#include "config/config.h"

namespace halbek {

// Fills the members of every FastCGISpawn entry of config (process-wide and
// per block): the responders of an equal line (extension, program and count)
// that run already are kept, the others are started, and each is waited for
// (a while) until it listens. Before config serves.
void StartSpawnedResponders(ServerConfig& config);

// Ends the responders whose line config no longer has: after a reload
// published it.
void EndUnusedResponders(const ServerConfig& config);

// Ends every spawned responder and waits (a while) for their watchers: the stop.
void EndSpawnedResponders();

}  // namespace halbek

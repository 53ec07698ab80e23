// A routine a thread runs just before the platform layer makes it wait for a
// peer: a socket that has nothing to read or no room to send, a pipe to or
// from a child process, a child process starting. The worker pool sets one on
// each worker, to hand on the work it would otherwise hold up while it waits.
// Every backend calls BeforeWait at those points (calling it more often than
// needed costs a little, never correctness).
#pragma once

namespace halbek {

using WaitHook = void (*)();

// Sets the calling thread's hook; nullptr for none.
void SetThreadWaitHook(WaitHook hook);
// Runs the calling thread's hook, if it has one.
void BeforeWait();

// The stop: every wait for a peer (sockets, a child process's pipes), those
// under way and those to come, ends at once as if its time had run out, so
// that no worker outlives the stop by more than the step it is in.
void EndPeerWaits();
bool PeerWaitsEnded();

}  // namespace halbek

// Every wait for a peer (a socket, a child process's pipe) on this system:
// after the thread's wait hook, poll the descriptor together with one that
// turns readable at the stop (EndPeerWaits) and stays so.
#pragma once

namespace halbek {

// Waits up to timeoutMs (0: no limit) for events on fd. false when the time
// ran out or the stop ended the wait; a failed wait returns true, so that the
// call that follows reports the error.
bool WaitForPeer(int fd, short events, int timeoutMs);

}  // namespace halbek

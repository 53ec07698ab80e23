// Every wait for a peer on this system ends at the stop (EndPeerWaits): a
// socket wait polls in short slices and looks at the stop between them (a
// socket poll cannot wait on an event), a pipe wait waits on the stop's event
// as well.
#pragma once

#include "platform/win32/wide.h"
// After winsock2.h (through wide.h).
#include <ws2tcpip.h>

namespace halbek {

// Waits up to timeoutMs (0: no limit) for events on s. false when the time
// ran out or the stop ended the wait; a failed wait returns true, so that the
// call that follows reports the error.
bool WaitForSocketPeer(SOCKET s, short events, int timeoutMs);
// Waits up to timeoutMs (0: no limit) for event. false when the time ran out
// or the stop ended the wait.
bool WaitForEventPeer(HANDLE event, int timeoutMs);

}  // namespace halbek

// Listening endpoints and the accept loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "config/config.h"

namespace halbek {

inline constexpr std::size_t kDisplayAddressSize = 80;
// The port of a block that names none.
inline constexpr std::uint16_t kDefaultPort = 80;

// endpointTried is called once the endpoint and the log are open, or one has failed.
void ListenerThread(ServerBlock& block, const std::function<void()>& endpointTried);
// 0 when the block listens, 1 on failure. A port taken that may come free by
// itself (see BindErrorMayClearSoon) is tried again for up to retryForMs,
// with a console line, until the stop.
int StartListening(ServerBlock& block, int retryForMs = 0);
// The retry of the listeners that start with the program (ListenerThread),
// not of endpoints a reload opens; 0 (the default): none.
void RetryPortsInUseAtStart(int forMs);
// Opens the block's access log; on failure closes its endpoint and says so. 0 or 1.
int OpenBlockLog(ServerBlock& block);
// The host's first IPv4 address into buffer; size in: buffer size, out: length. 0 or -1.
int GetHostAddress(char* buffer, int& size);
void AcceptLoop(ServerBlock& block);

}  // namespace halbek

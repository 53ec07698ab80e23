// TLS certificates and contexts: one set per server block (the block's own
// certificate, and one per virtual host chosen by the client's server name).
#pragma once

#include <memory>

#include "config/config.h"

namespace halbek {

// Loads and checks the certificate and key of every block and virtual host
// of config and attaches the contexts to the blocks, printing one message per
// mistake (with the line that caused it). A block whose own pair fails gets
// no contexts and must not be served; a virtual host whose pair fails is
// served with its block's certificate. Call it again to read the files anew:
// connections already open keep what they had, and a block whose own pair
// now fails keeps serving with the contexts it had. Returns the number of
// mistakes (warnings included), 0 when everything is in order.
int LoadTlsContexts(ServerConfig& config = serverConfig);

// The block's contexts, null when the block speaks no TLS or cannot.
std::shared_ptr<TlsEndpoint> AcquireTlsEndpoint(const ServerBlock& block);

// Whether a block may be served: a block that names a certificate needs its
// contexts.
inline bool TlsReady(const ServerBlock& block) {
  return !block.tls.Given() || AcquireTlsEndpoint(block) != nullptr;
}

}  // namespace halbek

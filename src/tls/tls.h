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
// served with its block's certificate. A block that has contexts already
// (a reload gives each block of the new configuration those of the running
// block on its endpoint: KeepTlsContexts) keeps what fails: a block whose own
// pair fails keeps all it had, a virtual host whose pair fails the context
// it had for its name, each with a warning naming the line. Connections
// already open keep what they had. Returns the number of mistakes (warnings
// included), 0 when everything is in order.
int LoadTlsContexts(ServerConfig& config = serverConfig);

// Before LoadTlsContexts on a reload: block, which takes over the endpoint
// running serves, starts from running's contexts.
void KeepTlsContexts(ServerBlock& block, const ServerBlock& running);

// The block's contexts, null when the block speaks no TLS or cannot.
std::shared_ptr<TlsEndpoint> AcquireTlsEndpoint(const ServerBlock& block);

// Whether a block may be served: a block that names a certificate needs its
// contexts.
inline bool TlsReady(const ServerBlock& block) {
  return !block.tls.Given() || AcquireTlsEndpoint(block) != nullptr;
}

}  // namespace halbek

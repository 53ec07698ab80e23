#include "tls/library.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdint>

#include "platform/system.h"

namespace halbek {

int InitTlsLibrary() {
  // The first start decides: a later implicit one with other options
  // changes nothing about the configuration.
  const std::uint64_t configuration =
      kTlsConfigurationIsAdministrators ? OPENSSL_INIT_LOAD_CONFIG : OPENSSL_INIT_NO_LOAD_CONFIG;
  return OPENSSL_init_ssl(configuration, nullptr) == 1 ? 0 : 1;
}

}  // namespace halbek

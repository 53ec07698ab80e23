// The contexts of one server block (inside the TLS module only).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "config/config.h"

namespace halbek {

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextHandle = std::unique_ptr<SSL_CTX, ContextFree>;

struct TlsEndpoint {
  struct NamedContext {
    std::string hostName;
    ContextHandle context;
  };
  ContextHandle context;             // the block's certificate, for every other name
  std::vector<NamedContext> hosts;   // virtual hosts with a certificate of their own
};

}  // namespace halbek

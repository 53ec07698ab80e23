#include "tls/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>

#include "config/ascii.h"
#include "config/parser.h"
#include "config/printable.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/system.h"
#include "tls/endpoint.h"

namespace halbek {

namespace {

constexpr std::uint16_t kDefaultPort = 80;

// TLS 1.2 suites: forward-secret key exchange and authenticated encryption
// only. TLS 1.3 suites are all of that kind.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3 suites in the same order: AES-128 first, as strong for TLS and
// about a third cheaper per byte than AES-256 (the library's default first
// choice), which a server sending files spends most of its TLS time on.
constexpr char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Offered to a client that asks for ALPN, in the server's order of
// preference: HTTP/2 first on a block that speaks it.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr unsigned char kAlpnH2Http11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// The callback's argument on a context whose block speaks HTTP/2.
constexpr bool kOfferH2 = true;

// TLS 1.2 sessions resumed by their id are told apart by this context.
constexpr unsigned char kSessionIdContext[] = "halbek";

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
               unsigned int offeredLength, void* offerH2) {
  unsigned char* chosen = nullptr;
  const bool h2 = offerH2 != nullptr;
  if (SSL_select_next_proto(&chosen, outLength, h2 ? kAlpnH2Http11 : kAlpnHttp11,
                            h2 ? sizeof kAlpnH2Http11 : sizeof kAlpnHttp11, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no protocol named: carry on without one
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The client's server name picks a virtual host's certificate; any other
// name, or none, keeps the block's.
int PickCertificate(SSL* ssl, int*, void* argument) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return SSL_TLSEXT_ERR_OK;
  const auto* endpoint = static_cast<const TlsEndpoint*>(argument);
  for (const TlsEndpoint::NamedContext& host : endpoint->hosts) {
    if (EqualsIgnoreCase(host.hostName, name)) {
      SSL_set_SSL_CTX(ssl, host.context.get());
      break;
    }
  }
  return SSL_TLSEXT_ERR_OK;
}

// A context with the protocol settings every endpoint shares; null when the
// library cannot make one.
ContextHandle NewContext(bool offerH2) {
  ContextHandle context(SSL_CTX_new(TLS_server_method()));
  if (!context) return context;
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
  SSL_CTX_set_ciphersuites(ctx, kTls13Suites);
  // An idle connection gives its buffers back; sends may be retried from a
  // buffer that moved.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record's header and body come in one receive, not two; bytes read
  // ahead are reported by Transport::HasBufferedInput.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_session_id_context(ctx, kSessionIdContext, sizeof kSessionIdContext - 1);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, offerH2 ? const_cast<bool*>(&kOfferH2) : nullptr);
  return context;
}

// A key never asks for a passphrase on the terminal: an encrypted key fails.
int NoPassphrase(char*, int, int, void*) { return 0; }

bool IsAbsolute(const std::string& path) {
  return (!path.empty() && path[0] == '/') || (path.size() > 1 && path[1] == ':');
}

// The text of a certificate or key file; false after a message.
bool ReadPemFile(const char* directive, const std::string& name, int line, const ServerConfig& config,
                 std::string& path, std::string& text) {
  path = IsAbsolute(name) ? name : config.serverRoot + name;
  int openError = 0;
  const int read = ReadTextFile(path.c_str(), text, &openError);
  if (read == 0) return true;
  ConsolePrintf("Error Line[%d]: %s %s: cannot read %s (%s)\r\n", line, directive, Printable(name).c_str(),
                Printable(path).c_str(),
                read == -1 ? Printable(ErrorMessage(openError)).c_str() : "a read failed");
  return false;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

BIO* TextBio(const std::string& text) { return BIO_new_mem_buf(text.data(), static_cast<int>(text.size())); }

// The certificate and its chain into context; false after a message.
bool UseCertificate(SSL_CTX* context, const TlsFiles& files, const std::string& text) {
  std::unique_ptr<BIO, BioFree> bio(TextBio(text));
  std::unique_ptr<X509, CertificateFree> leaf(
      bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!leaf) {
    ConsolePrintf("Error Line[%d]: TLSCertificate %s holds no PEM certificate\r\n", files.certificateLine,
                  Printable(files.certificate).c_str());
    return false;
  }
  if (SSL_CTX_use_certificate(context, leaf.get()) != 1) {
    ConsolePrintf("Error Line[%d]: TLSCertificate %s cannot be used (%s)\r\n", files.certificateLine,
                  Printable(files.certificate).c_str(), ERR_reason_error_string(ERR_peek_last_error()));
    return false;
  }
  SSL_CTX_clear_chain_certs(context);
  while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(context, link) != 1) X509_free(link);
  }
  return true;
}

// The key into context, checked against the certificate; false after a message.
bool UseKey(SSL_CTX* context, const TlsFiles& files, const std::string& text) {
  std::unique_ptr<BIO, BioFree> bio(TextBio(text));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key) {
    ConsolePrintf("Error Line[%d]: TLSKey %s holds no PEM private key without a passphrase\r\n", files.keyLine,
                  Printable(files.key).c_str());
    return false;
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    ConsolePrintf("Error Line[%d]: TLSKey %s does not match TLSCertificate %s\r\n", files.keyLine,
                  Printable(files.key).c_str(), Printable(files.certificate).c_str());
    return false;
  }
  return true;
}

// The mistakes found in one certificate and key, each reported; the pair is
// in the context when loaded.
struct PairResult {
  int mistakes = 0;
  bool loaded = false;
};

PairResult LoadPair(SSL_CTX* context, const TlsFiles& files, const ServerConfig& config) {
  PairResult result;
  if (files.certificateLine == 0) {
    ConsolePrintf("Error Line[%d]: TLSKey %s has no TLSCertificate beside it\r\n", files.keyLine,
                  Printable(files.key).c_str());
    result.mistakes = 1;
    return result;
  }
  if (files.keyLine == 0) {
    ConsolePrintf("Error Line[%d]: TLSCertificate %s has no TLSKey beside it\r\n", files.certificateLine,
                  Printable(files.certificate).c_str());
    result.mistakes = 1;
    return result;
  }
  std::string certificatePath, certificateText, keyPath, keyText;
  const bool haveCertificate =
      ReadPemFile("TLSCertificate", files.certificate, files.certificateLine, config, certificatePath,
                  certificateText);
  const bool haveKey = ReadPemFile("TLSKey", files.key, files.keyLine, config, keyPath, keyText);
  if (haveKey && IsReadableByOthers(keyPath.c_str())) {
    ConsolePrintf("Warning Line[%d]: TLSKey %s can be read by other users: let only the server's user read it\r\n",
                  files.keyLine, Printable(files.key).c_str());
    ++result.mistakes;
  }
  result.loaded = haveCertificate && haveKey && UseCertificate(context, files, certificateText) &&
                  UseKey(context, files, keyText);
  // The key's text is not kept longer than needed.
  OPENSSL_cleanse(keyText.data(), keyText.size());
  ERR_clear_error();
  if (!result.loaded) ++result.mistakes;
  return result;
}

int FirstLine(const TlsFiles& files) { return files.certificateLine != 0 ? files.certificateLine : files.keyLine; }

// The block's own pair: a block without it is not served.
std::shared_ptr<TlsEndpoint> LoadBlockPair(ServerBlock& block, const ServerConfig& config, int& mistakes) {
  auto endpoint = std::make_shared<TlsEndpoint>();
  endpoint->context = NewContext(Http2Enabled(block));
  PairResult result;
  if (endpoint->context) {
    result = LoadPair(endpoint->context.get(), block.tls, config);
  } else {
    ConsoleWrite("Error: TLS contexts cannot be made\r\n");
    result.mistakes = 1;
  }
  mistakes += result.mistakes;
  if (!result.loaded) {
    if (AcquireTlsEndpoint(block)) {
      ConsolePrintf("Warning Line[%d]: <NewServer %s> on port %d keeps the certificates it had\r\n",
                    FirstLine(block.tls), Printable(block.address).c_str(), block.port);
    } else {
      ConsolePrintf("Error Line[%d]: <NewServer %s> on port %d is not served without a usable certificate\r\n",
                    FirstLine(block.tls), Printable(block.address).c_str(),
                    block.port != 0 ? block.port : kDefaultPort);
    }
    return nullptr;
  }
  SSL_CTX_set_tlsext_servername_callback(endpoint->context.get(), PickCertificate);
  SSL_CTX_set_tlsext_servername_arg(endpoint->context.get(), endpoint.get());
  return endpoint;
}

// The context the block had for a virtual host's name, up-referenced for a
// second holder; null when it had none.
ContextHandle KeptHostContext(const TlsEndpoint* before, const std::string& hostName) {
  if (before == nullptr) return nullptr;
  for (const TlsEndpoint::NamedContext& host : before->hosts) {
    if (EqualsIgnoreCase(host.hostName, hostName) && SSL_CTX_up_ref(host.context.get()) == 1) {
      return ContextHandle(host.context.get());
    }
  }
  return nullptr;
}

int LoadBlock(ServerBlock& block, const ServerConfig& config) {
  int mistakes = 0;
  // What the block serves with now: read anew, a pair that fails keeps its part of it.
  const std::shared_ptr<TlsEndpoint> before = AcquireTlsEndpoint(block);
  std::shared_ptr<TlsEndpoint> endpoint;
  if (block.tls.Given()) {
    endpoint = LoadBlockPair(block, config, mistakes);
    if (block.httpsRedirectPort != 0) {
      ConsolePrintf("Error Line[%d]: HTTPSRedirect in a block that speaks TLS; the line is ignored\r\n",
                    block.httpsRedirectLine);
      block.httpsRedirectPort = 0;
      ++mistakes;
    }
  }
  for (const VirtualHost& host : block.virtualHosts) {
    if (!host.tls.Given()) continue;
    if (!block.tls.Given()) {
      ConsolePrintf("Error Line[%d]: VirtualHost %s: a certificate needs one for its <NewServer> block too; "
                    "the line is ignored\r\n",
                    FirstLine(host.tls), Printable(host.hostName).c_str());
      ++mistakes;
      continue;
    }
    // Checked even for a block that is not served: every mistake shows at once.
    ContextHandle context = NewContext(Http2Enabled(block));
    const PairResult result = context ? LoadPair(context.get(), host.tls, config) : PairResult{1, false};
    mistakes += result.mistakes;
    if (!endpoint) continue;
    if (result.loaded) {
      endpoint->hosts.push_back({host.hostName, std::move(context)});
    } else if (ContextHandle kept = KeptHostContext(before.get(), host.hostName)) {
      endpoint->hosts.push_back({host.hostName, std::move(kept)});
      ConsolePrintf("Warning Line[%d]: VirtualHost %s keeps the certificate it had\r\n", FirstLine(host.tls),
                    Printable(host.hostName).c_str());
    } else {
      ConsolePrintf("Warning Line[%d]: VirtualHost %s is served with the certificate of its <NewServer> block\r\n",
                    FirstLine(host.tls), Printable(host.hostName).c_str());
    }
  }
  // Read again while serving, a block whose pair failed keeps what it had.
  if (!endpoint && block.tls.Given() && before) return mistakes;
  std::atomic_store(&block.tlsEndpoint, std::move(endpoint));
  return mistakes;
}

}  // namespace

int LoadTlsContexts(ServerConfig& config) {
  int mistakes = 0;
  for (ServerBlock& block : config.serverBlocks) mistakes += LoadBlock(block, config);
  return mistakes;
}

void KeepTlsContexts(ServerBlock& block, const ServerBlock& running) {
  // A block that speaks no TLS now has nothing to keep.
  if (block.tls.Given()) std::atomic_store(&block.tlsEndpoint, AcquireTlsEndpoint(running));
}

std::shared_ptr<TlsEndpoint> AcquireTlsEndpoint(const ServerBlock& block) {
  return std::atomic_load(&block.tlsEndpoint);
}

}  // namespace halbek

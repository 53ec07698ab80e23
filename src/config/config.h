// The configuration model: process-wide settings, server blocks with their
// virtual hosts, and the alias, handler, filter and MIME type lists. Filled
// at start-up before any other thread exists, and again by each reload into a
// configuration of its own; read-only once in use, but for the fields each
// listener writes into its own block.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "config/compress_settings.h"
#include "platform/file.h"
#include "platform/library.h"
#include "platform/socket.h"

namespace halbek {

// Widths of the text fields: a field of width N holds at most N - 1 characters.
inline constexpr std::size_t kServerRootSize = 256;
inline constexpr std::size_t kFieldSize = 128;
inline constexpr std::size_t kAddressSize = 130;
inline constexpr std::size_t kServerLogSize = 256;
inline constexpr std::size_t kDirectoryIndexSlots = 5;

// A certificate (PEM, followed by its chain) and its private key, as named by
// TLSCertificate and TLSKey (relative to serverRoot), with the lines that
// named them for the start-up messages (0: not given).
struct TlsFiles {
  std::string certificate;
  std::string key;
  int certificateLine = 0;
  int keyLine = 0;

  bool Given() const { return certificateLine != 0 || keyLine != 0; }
};

// A block's loaded TLS contexts (tls/tls.h).
struct TlsEndpoint;

// The most responders one FastCGISpawn line starts: each is a process.
inline constexpr int kMaxSpawnedResponders = 64;

// FastCGI .ext address: files of the extension (whole, any case) are run by
// the responder at address ("unix:/path" or "host:port").
// FastCGISpawn .ext program count: by count responders the server starts
// itself ("program -b address"), each at an address of its own, set (in
// members) before the configuration serves; address stays empty.
struct FastCgiEntry {
  std::string extension;  // with its leading dot
  std::string address;
  std::string program;    // FastCGISpawn's command; empty for a FastCGI line
  int spawnCount = 0;
  std::vector<std::string> members;  // the spawned responders' addresses
};

// Http2 in a block: Unset speaks HTTP/2 on a block with TLS (negotiated)
// and not on a cleartext one (where only a client that knows begins with it).
enum class Http2Setting : std::uint8_t { Unset, On, Off };

// Streams one HTTP/2 connection may have open at once, by default: a page's
// assets in one round, as many as a browser asks for at a time.
inline constexpr int kDefaultHttp2MaxStreams = 100;
// Http2MaxStreams at most: every open stream holds a request record.
inline constexpr int kMostHttp2MaxStreams = 1000;

struct VirtualHost {
  std::string hostName;      // compared exactly with the request's Host value
  std::string documentRoot;  // appended to serverRoot
  TlsFiles tls;              // chosen by the client's server name (SNI)
  CompressSetting compress = CompressSetting::Unset;  // Compress in the host's block
};

struct ServerBlock {
  Socket socket;   // listening socket, written by the block's listener
  File logFile;    // access log, opened by the block's listener (or by the reload)
  // The block whose listening socket takes this block's clients: itself, or
  // the block of an earlier configuration that had the same endpoint.
  ServerBlock* endpoint = this;
  // Set when a reload drops the endpoint: its listener ends without a stop.
  std::atomic<bool> endpointClosing{false};
  std::uint16_t port = 0;  // 0: not given, the listener uses 80
  std::string address;     // "*", dotted IPv4 or an IPv6 literal in brackets ("[::1]")
  std::array<std::string, kDirectoryIndexSlots> directoryIndex;  // empty slots are ""
  std::string serverLog;
  std::vector<VirtualHost> virtualHosts;  // the first one is the default host
  bool proxyProtocol = false;  // ProxyProtocol On: every connection begins with a PROXY header
  // With a certificate the block speaks TLS on its port, and only TLS.
  TlsFiles tls;
  // Set once the block's certificates are loaded; null while the block
  // speaks no TLS or its own pair failed. Read through AcquireTlsEndpoint.
  std::shared_ptr<TlsEndpoint> tlsEndpoint;
  // HTTPSRedirect: every request is sent to https:// on this port (0: off).
  std::uint16_t httpsRedirectPort = 0;
  int httpsRedirectLine = 0;
  // The block's own FastCGI lines, looked at before the process-wide ones,
  // and its front controller (FastCGIIndex; empty: the process-wide one).
  std::vector<FastCgiEntry> fastcgi;
  std::string fastcgiIndex;
  CompressSetting compress = CompressSetting::Unset;  // Compress in the block, outside its hosts
  Http2Setting http2 = Http2Setting::Unset;  // Http2 On|Off in the block
};

// Whether the block speaks HTTP/2: Http2 as set, else only with TLS.
inline bool Http2Enabled(const ServerBlock& block) {
  return block.http2 == Http2Setting::Unset ? block.tls.Given() : block.http2 == Http2Setting::On;
}

struct AliasEntry {
  std::string alias;
  std::string path;
};

struct HandlerEntry {
  std::string handler;
  std::string extension;
};

struct FilterEntry {
  std::string libraryPath;
  Library module;
  void* httpFilterProc = nullptr;
  std::uint32_t notifyFlags = 0;
};

struct MimeTypeEntry {
  std::string extension;  // with its leading dot
  std::string contentType;
};

struct ServerConfig {
  std::string serverRoot;   // ends with '/' when set from the program's path
  std::string errorFiles;
  int timeout = 300000;     // milliseconds
  int maxKeepAliveRequests = 100;
  int keepAliveTimeout = 1500;  // milliseconds
  std::string defaultType = "text/plain";
  std::string typesConfig = "mime_types.txt";
  std::string accessFileName = "access.txt";
  int minThreadPoolSize = 5;
  int maxThreadPoolSize = 100;
  int maxQueueSize = 100;
  bool acceptRanges = false;  // AcceptRanges On: static files answer Range requests
  bool precompressed = false;  // Precompressed On: a file's .br or .gz sibling may be sent
  std::string defaultCharset;  // DefaultCharset: added to text/* types; empty: none
  // Compression on the fly (config/compress_settings.h).
  bool compress = false;  // Compress On at server level; blocks and hosts may say otherwise
  std::vector<std::string> compressTypes = DefaultCompressTypes();  // CompressTypes
  std::uint64_t compressMinSize = kDefaultCompressMinSize;          // CompressMinSize, bytes
  std::string compressCache;  // CompressCache: directory relative to serverRoot; empty: no cache
  int compressCacheSizeMb = kDefaultCompressCacheSizeMb;  // CompressCacheSize
  std::list<ServerBlock> serverBlocks;  // stable addresses: connections point at their block
  std::vector<AliasEntry> aliases;
  std::vector<HandlerEntry> handlers;
  std::list<FilterEntry> filters;
  std::vector<MimeTypeEntry> mimeTypes;
  std::vector<FastCgiEntry> fastcgi;
  std::string fastcgiIndex;  // FastCGIIndex: the file a path that names nothing goes to
  int fastcgiMaxConnections = 0;  // per responder address; 0: maxThreadPoolSize
  int http2MaxStreams = kDefaultHttp2MaxStreams;  // Http2MaxStreams: open streams per connection
};

// The configuration read at start-up: the first one in use.
extern ServerConfig serverConfig;

// The configuration new connections are served under; a reload puts another
// in its place (PublishConfig), and each connection holds on to its own.
// What CurrentConfig returns is a use of it: once a configuration is no
// longer current, the last use to go closes its access logs, however long
// the configuration itself is kept (an endpoint it opened may outlive it).
// Whatever writes to a block's log holds such a use.
std::shared_ptr<ServerConfig> CurrentConfig();
void PublishConfig(std::shared_ptr<ServerConfig> config);
// Calls visit for each configuration in use (the current one and every one
// a connection or a held log line still holds); none of their logs is closed
// meanwhile. visit must not take or let go of a use.
void ForEachConfigInUse(const std::function<void(ServerConfig&)>& visit);

// The configuration the calling thread works under: the one of the connection
// it serves (see ConfigScope), else the current one.
const ServerConfig& Config();
// Whether config is the current configuration (a look without a lock).
bool IsCurrentConfig(const ServerConfig* config);

// While it lives, Config() on this thread is config (when not null).
class ConfigScope {
 public:
  explicit ConfigScope(const ServerConfig* config);
  ~ConfigScope();
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;

 private:
  const ServerConfig* previous_;
};

}  // namespace halbek

// The PROXY protocol header that a load balancer puts before the first byte
// of its client's data, naming the client: version 1 (one text line) or
// version 2 (binary). Pure: it reads the bytes received so far and never
// touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halbek {

// A version 1 line is at most this long, "PROXY" and the CR LF included.
inline constexpr std::size_t kProxyV1MaxLine = 107;
// The fixed start of a version 2 header: signature, version and command,
// family, and the length of what follows.
inline constexpr std::size_t kProxyV2FixedBytes = 16;
// The longest address text, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", and its NUL.
inline constexpr std::size_t kProxyAddressTextSize = 46;

// TCP over IPv4 or IPv6: the header names the client. Unknown (a version 1
// UNKNOWN line, a version 2 family other than TCP) and Local (a version 2
// LOCAL command: the balancer's own connection, as for health checks) name
// nobody: the connection keeps its own peer.
enum class ProxyFamily { kTcp4, kTcp6, kUnknown, kLocal };

struct ProxyHeader {
  std::size_t length = 0;  // bytes of the header: what follows is the client's
  int version = 0;         // 1 or 2
  ProxyFamily family = ProxyFamily::kUnknown;
  char sourceAddress[kProxyAddressTextSize] = {};  // kTcp4: dotted; kTcp6: the usual short form
  std::uint16_t sourcePort = 0;
};

inline constexpr int kProxyHeaderDone = 1;
inline constexpr int kProxyHeaderNeedMore = 0;
inline constexpr int kProxyHeaderMalformed = -1;

// Reads the header at the start of received, the bytes that came so far.
// kProxyHeaderDone: header filled in. kProxyHeaderNeedMore: what came can
// still begin a valid header. kProxyHeaderMalformed: it cannot; *reason is a
// short static text saying why ("no PROXY protocol signature").
// A malformed start is reported as soon as its bytes are there.
int ParseProxyHeader(std::string_view received, ProxyHeader& header, const char** reason);

}  // namespace halbek

/*
 * Splits a "host:port" address at its last colon, so an IPv6 host's own colons stay in the host.
 */
#include "platform/socket.h"

namespace halbek {

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = address.substr(0, colon);
  // Brackets come off only as a pair: "[::1]:80" gives host "::1" and port "80".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  host.assign(name);
  port.assign(address.substr(colon + 1));
  return true;
}

}  // namespace halbek

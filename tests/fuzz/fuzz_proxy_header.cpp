// Arbitrary bytes through the PROXY protocol header parser: a header found
// is found the same in every longer input and in none shorter, a refusal
// stays a refusal whatever follows, and an address it shows reads back as
// the same address.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/proxy_header.h"
#include "require.h"

namespace {

using namespace halbek;

// Destination fields are not compared, only length, version, family, source text and source port.
bool SameHeader(const ProxyHeader& a, const ProxyHeader& b) {
  return a.length == b.length && a.version == b.version && a.family == b.family &&
         std::strcmp(a.sourceAddress, b.sourceAddress) == 0 && a.sourcePort == b.sourcePort;
}

// The address shown, written into a version 1 line, must read back unchanged.
void CheckAddressReadsBack(const ProxyHeader& header) {
  const bool tcp4 = header.family == ProxyFamily::kTcp4;
  const std::string address = header.sourceAddress;
  Require(!address.empty() && address.size() < kProxyAddressTextSize, "address text");
  const std::string line = std::string("PROXY ") + (tcp4 ? "TCP4 " : "TCP6 ") + address + " " + address + " " +
                           std::to_string(header.sourcePort) + " 1\r\n";
  ProxyHeader again;
  const char* reason = nullptr;
  Require(ParseProxyHeader(line, again, &reason) == kProxyHeaderDone, "shown address refused");
  // Because strcmp must match exactly, the shown text must already be the form the parser writes
  // out. A longer spelling of the same address fails.
  Require(std::strcmp(again.sourceAddress, header.sourceAddress) == 0, "shown address not in its short form");
  Require(again.sourcePort == header.sourcePort, "port");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  ProxyHeader header;
  const char* reason = nullptr;
  const int result = ParseProxyHeader(received, header, &reason);
  ProxyHeader other;
  const char* otherReason = nullptr;
  switch (result) {
    case kProxyHeaderDone:
      // A found header lies within the input, and a version 1 header within kProxyV1MaxLine.
      Require(header.length > 0 && header.length <= size, "header length");
      Require(header.version != 1 || header.length <= kProxyV1MaxLine, "version 1 length");
      // The header alone parses identically, and one byte fewer must ask for more, so the reported
      // length is the exact end.
      Require(ParseProxyHeader(received.substr(0, header.length), other, &otherReason) == kProxyHeaderDone &&
                  SameHeader(header, other),
              "header alone parsed differently");
      Require(ParseProxyHeader(received.substr(0, header.length - 1), other, &otherReason) == kProxyHeaderNeedMore,
              "header found in fewer bytes");
      if (header.family == ProxyFamily::kTcp4 || header.family == ProxyFamily::kTcp6) CheckAddressReadsBack(header);
      break;
    case kProxyHeaderMalformed:
      // Appending CR LF must not turn a refusal into a found header or into a request for more
      // bytes.
      Require(reason != nullptr && reason[0] != '\0', "refusal without a reason");
      Require(ParseProxyHeader(std::string(received) + "\r\n", other, &otherReason) == kProxyHeaderMalformed,
              "refusal undone by more bytes");
      break;
    case kProxyHeaderNeedMore:
      // Waiting is allowed only below the fixed version 2 bytes plus 65535.
      Require(size < kProxyV2FixedBytes + 65535, "waits beyond the longest header");
      break;
    default:
      // Any other result value fails the run.
      Require(false, "result");
  }
  return 0;
}

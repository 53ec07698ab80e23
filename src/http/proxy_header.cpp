/*
 * Parses a PROXY protocol header, either the version 1 text line or the version 2 binary form,
 * from whatever bytes have arrived so far. ParseProxyHeader clears the result and picks a version
 * by which signature the input still agrees with, then hands off to ParseV1 or ParseV2. Each
 * returns done, need-more or malformed, with a static reason text. The address helpers turn text
 * into 4 or 16 bytes and back into the canonical text kept in sourceAddress. A start that still
 * matches but is short yields need-more, so the caller calls again once more bytes have arrived.
 */
#include "http/proxy_header.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace halbek {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
// The signature holds a NUL byte, so its length of 12 is given explicitly; a plain literal would
// end at that NUL.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
// The 12 signature bytes, the version and command byte, the family byte and the two length bytes
// make up the 16 fixed bytes.
static_assert(kV2Signature.size() + 4 == kProxyV2FixedBytes);

// Address blocks of a version 2 header: both addresses, then both ports.
constexpr std::size_t kV2Inet4Block = 4 + 4 + 2 + 2;
constexpr std::size_t kV2Inet6Block = 16 + 16 + 2 + 2;

// Whether text and pattern agree over the bytes both have.
bool AgreesWith(std::string_view text, std::string_view pattern) {
  // Comparing only the shared prefix lets a partial start such as "PRO" agree with "PROXY ", so a
  // short read is not refused.
  const std::size_t common = std::min(text.size(), pattern.size());
  return text.substr(0, common) == pattern.substr(0, common);
}

int Malformed(const char** reason, const char* why) {
  if (reason != nullptr) *reason = why;
  return kProxyHeaderMalformed;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits without a leading zero (but "0"), at most limit.
bool ParseDecimal(std::string_view text, unsigned limit, unsigned& value) {
  // The five-digit cap keeps value * 10 from overflowing and still allows 65535; "08" is refused
  // while "0" passes, and "65536" parses but then fails the limit.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= limit;
}

bool ParsePort(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  if (!ParseDecimal(text, 65535, value)) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Four dotted decimal numbers of 0 to 255.
bool ParseIPv4(std::string_view text, std::uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    // The fourth number takes the whole remaining text, so "1.2.3.4.5" fails because its last
    // piece "4.5" contains a dot.
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    unsigned value = 0;
    // More than three characters is refused before parsing, so "0255" never reaches ParseDecimal.
    if (dot > 3 || !ParseDecimal(text.substr(0, dot), 255, value)) return false;
    bytes[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return true;
}

bool ParseHexGroup(std::string_view text, std::uint16_t& group) {
  if (text.empty() || text.size() > 4) return false;
  unsigned value = 0;
  // Base 16 accepts either letter case; the end check refuses trailing non-hex bytes, and four
  // digits always fit in 16 bits.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return false;
  group = static_cast<std::uint16_t>(value);
  return true;
}

// Eight groups of hex digits, a run of zero groups written as "::" once at
// most, and the last two groups possibly as dotted IPv4.
bool ParseIPv6(std::string_view text, std::uint8_t* bytes) {
  // part becomes 1 once "::" is seen, so the groups after it are collected separately and can be
  // right-aligned later.
  std::uint16_t groups[2][8];  // before and after the "::"
  int counts[2] = {0, 0};
  int part = 0;
  if (text.starts_with("::")) {
    part = 1;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view piece = text.substr(0, colon);
    // Checked before each write so the eight-slot arrays cannot overflow.
    if (counts[0] + counts[1] >= 8) return false;
    if (colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      // A dotted tail fills two groups, so at most six groups may come before it.
      if (counts[0] + counts[1] > 6 || !ParseIPv4(piece, v4)) return false;
      groups[part][counts[part]++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[part][counts[part]++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      break;
    }
    if (!ParseHexGroup(piece, groups[part][counts[part]])) return false;
    ++counts[part];
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
    // After a group and its ':' have been consumed, another ':' means "::". A second "::" is
    // refused.
    if (text.starts_with(":")) {
      if (part == 1) return false;
      part = 1;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;  // a single ':' at the end
    }
  }
  const int total = counts[0] + counts[1];
  // With "::" at least one zero group is implied, so at most 7 groups may be written; without it
  // exactly 8 are needed. A bare "::" gives 0 groups and an all-zero address.
  if (part == 1 ? total > 7 : total != 8) return false;
  std::uint16_t all[8] = {};
  std::copy_n(groups[0], counts[0], all);
  // Right-aligning the second part leaves the zeros between the two parts: for "1::2", all becomes
  // {1,0,0,0,0,0,0,2}.
  std::copy_n(groups[1], counts[1], all + 8 - counts[1]);
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xFF);
  }
  return true;
}

void FormatIPv4(const std::uint8_t* bytes, char* out) {
  std::snprintf(out, kProxyAddressTextSize, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// The usual short form: lower-case hex without leading zeros, the longest
// run of two or more zero groups (the first of equals) as "::", and an IPv4
// address mapped into IPv6 as "::ffff:" and dotted text.
void FormatIPv6(const std::uint8_t* bytes, char* out) {
  constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Ten zero bytes followed by 0xFF 0xFF mark an IPv4 address mapped into IPv6.
  if (std::equal(kMappedPrefix, kMappedPrefix + 12, bytes)) {
    std::snprintf(out, kProxyAddressTextSize, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return;
  }
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int bestStart = -1;
  // Starting at 1 with a strict > means only runs of two or more groups are collapsed, and the
  // first of several equal runs wins.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    // Skips past a zero run, or advances by one after a nonzero group.
    i = j > i ? j : i + 1;
  }
  char* at = out;
  for (int i = 0; i < 8; ++i) {
    // The previous group's trailing ':' plus this one make "::". A run at the start needs both
    // colons here, and a run at the end yields "1::".
    if (i == bestStart) {
      *at++ = ':';
      if (i == 0) *at++ = ':';
      i += bestLength - 1;
      continue;
    }
    // to_chars writes lower-case hex without leading zeros and stops one byte short of the end to
    // leave room for the NUL.
    at = std::to_chars(at, out + kProxyAddressTextSize - 1, groups[i], 16).ptr;
    if (i < 7) *at++ = ':';
  }
  *at = '\0';
}

int ParseV1(std::string_view received, ProxyHeader& header, const char** reason) {
  // A line is searched only within 107 bytes. A full window without a line feed can never become
  // valid, while a shorter one may still grow.
  const std::string_view window = received.substr(0, kProxyV1MaxLine);
  const std::size_t lineFeed = window.find('\n');
  if (lineFeed == std::string_view::npos) {
    if (window.size() == kProxyV1MaxLine) return Malformed(reason, "version 1 line longer than 107 bytes");
    return kProxyHeaderNeedMore;
  }
  // The agreement check guarantees the first six bytes are "PROXY ", so lineFeed is at least 6 and
  // lineFeed - 1 is in range.
  if (window[lineFeed - 1] != '\r') return Malformed(reason, "version 1 line not ended by CR LF");
  // rest is the text between "PROXY " and the CR.
  std::string_view rest = window.substr(kV1Prefix.size(), lineFeed - 1 - kV1Prefix.size());
  header.version = 1;
  // length counts the CR LF, so what follows is the client's data.
  header.length = lineFeed + 1;
  // Whatever follows UNKNOWN is of no use.
  if (rest == "UNKNOWN" || rest.starts_with("UNKNOWN ")) {
    header.family = ProxyFamily::kUnknown;
    return kProxyHeaderDone;
  }
  // protocol, source address, destination address, source port, destination port
  std::string_view fields[5];
  std::size_t count = 0;
  for (;;) {
    // A fifth space would open a sixth field.
    if (count == 5) return Malformed(reason, "version 1 line with too many fields");
    const std::size_t space = rest.find(' ');
    fields[count++] = rest.substr(0, space);
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  const bool tcp4 = fields[0] == "TCP4";
  // The protocol is checked before the field count, so "TCP5 a b" reports an unknown protocol
  // rather than too few fields.
  if (!tcp4 && fields[0] != "TCP6") return Malformed(reason, "version 1 line with an unknown protocol");
  if (count != 5) return Malformed(reason, "version 1 line with too few fields");
  std::uint8_t source[16];
  std::uint8_t destination[16];
  // Both parsers share one signature; ParseIPv4 fills only the first 4 of the 16 bytes.
  const auto parse = tcp4 ? ParseIPv4 : ParseIPv6;
  if (!parse(fields[1], source)) return Malformed(reason, "version 1 line with a bad source address");
  if (!parse(fields[2], destination)) return Malformed(reason, "version 1 line with a bad destination address");
  std::uint16_t destinationPort = 0;
  // The source port goes straight into the header; the destination port is only validated.
  if (!ParsePort(fields[3], header.sourcePort) || !ParsePort(fields[4], destinationPort)) {
    return Malformed(reason, "version 1 line with a bad port");
  }
  header.family = tcp4 ? ProxyFamily::kTcp4 : ProxyFamily::kTcp6;
  (tcp4 ? FormatIPv4 : FormatIPv6)(source, header.sourceAddress);
  return kProxyHeaderDone;
}

int ParseV2(std::string_view received, ProxyHeader& header, const char** reason) {
  const auto byte = [received](std::size_t at) { return static_cast<std::uint8_t>(received[at]); };
  constexpr std::size_t kVersionCommand = 12;
  constexpr std::size_t kFamily = 13;
  constexpr unsigned kLocal = 0;
  constexpr unsigned kProxy = 1;
  constexpr unsigned kInet = 1;
  constexpr unsigned kInet6 = 2;
  constexpr unsigned kUnix = 3;
  constexpr unsigned kStream = 1;
  constexpr unsigned kDatagram = 2;
  // Only the signature has come so far; byte 12 is needed to judge the version.
  if (received.size() <= kVersionCommand) return kProxyHeaderNeedMore;
  // The high nibble is the version, so a wrong one is reported as soon as byte 12 arrives.
  if ((byte(kVersionCommand) >> 4) != 2) return Malformed(reason, "version 2 signature with another version");
  const unsigned command = byte(kVersionCommand) & 0x0F;
  if (command != kLocal && command != kProxy) return Malformed(reason, "version 2 header with an unknown command");
  // A LOCAL header's family means nothing.
  unsigned family = 0;
  unsigned transport = 0;
  // The family is judged as soon as byte 13 arrives, before all 16 fixed bytes are present.
  if (command == kProxy && received.size() > kFamily) {
    family = byte(kFamily) >> 4;
    transport = byte(kFamily) & 0x0F;
    if (family > kUnix || transport > kDatagram) {
      return Malformed(reason, "version 2 header with an unknown address family");
    }
  }
  if (received.size() < kProxyV2FixedBytes) return kProxyHeaderNeedMore;
  // Bytes 14 and 15 hold the block length, big-endian.
  const std::size_t blockLength = static_cast<std::size_t>(byte(14)) << 8 | byte(15);
  const bool tcp4 = command == kProxy && family == kInet && transport == kStream;
  const bool tcp6 = command == kProxy && family == kInet6 && transport == kStream;
  // A block may be longer than its addresses; the extra bytes are skipped as part of length. A
  // TCP4 block of 12 gives header.length 28.
  if ((tcp4 && blockLength < kV2Inet4Block) || (tcp6 && blockLength < kV2Inet6Block)) {
    return Malformed(reason, "version 2 address block too short");
  }
  if (received.size() < kProxyV2FixedBytes + blockLength) return kProxyHeaderNeedMore;
  header.version = 2;
  header.length = kProxyV2FixedBytes + blockLength;
  const auto* block = reinterpret_cast<const std::uint8_t*>(received.data() + kProxyV2FixedBytes);
  if (tcp4) {
    header.family = ProxyFamily::kTcp4;
    FormatIPv4(block, header.sourceAddress);
    // The source port follows both 4-byte addresses, at offset 8; for IPv6 it follows both 16-byte
    // addresses, at offset 32.
    header.sourcePort = static_cast<std::uint16_t>(block[8] << 8 | block[9]);
  } else if (tcp6) {
    header.family = ProxyFamily::kTcp6;
    FormatIPv6(block, header.sourceAddress);
    header.sourcePort = static_cast<std::uint16_t>(block[32] << 8 | block[33]);
  } else {
    // UNIX sockets, datagrams and unspecified families name no TCP client.
    header.family = command == kLocal ? ProxyFamily::kLocal : ProxyFamily::kUnknown;
  }
  return kProxyHeaderDone;
}

}  // namespace

int ParseProxyHeader(std::string_view received, ProxyHeader& header, const char** reason) {
  // Resetting keeps fields from an earlier call out of need-more and malformed results.
  header = ProxyHeader{};
  // Either signature could still follow, so empty input needs more.
  if (received.empty()) return kProxyHeaderNeedMore;
  // The first bytes differ ('P' versus '\r'), so at most one signature can agree.
  if (AgreesWith(received, kV1Prefix)) return ParseV1(received, header, reason);
  if (AgreesWith(received, kV2Signature)) return ParseV2(received, header, reason);
  return Malformed(reason, "no PROXY protocol signature");
}

}  // namespace halbek

// The PROXY protocol header parser: whole headers of both versions, every
// prefix of them, and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "http/proxy_header.h"

namespace halbek {
namespace {

// Built with an explicit length of 12 because the signature holds a NUL byte, which would cut a
// C-string constructor short.
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: signature, version/command byte, family byte, block length, block.
std::string V2(unsigned char versionCommand, unsigned char family, const std::string& block) {
  std::string header = kV2Signature;
  header += static_cast<char>(versionCommand);
  header += static_cast<char>(family);
  header += static_cast<char>(block.size() >> 8);
  header += static_cast<char>(block.size() & 0xFF);
  return header + block;
}

// Each int is narrowed to one char, so values such as 0xFF or 192 become single raw bytes.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

// 192.0.2.7:56324 -> 198.51.100.1:443
const std::string kInet4Block = Bytes({192, 0, 2, 7, 198, 51, 100, 1, 0xDC, 0x04, 0x01, 0xBB});
// 2001:db8::7:65535 -> ::1:80
const std::string kInet6Block = Bytes({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0, 80});

// Replaces only the first 16 bytes of kInet6Block, the source address, and keeps the destination
// and both ports. The expected port in these cases therefore stays 65535.
std::string Inet6Source(std::initializer_list<int> sixteen) { return Bytes(sixteen) + kInet6Block.substr(16); }

// line holds __LINE__ so that SCOPED_TRACE names the case that failed.
struct ValidCase {
  int line;
  std::string header;
  int version;
  ProxyFamily family;
  std::string address;
  int port;
};

TEST(ParseProxyHeader, ValidHeadersAndEveryPrefixOfThem) {
  const std::string longUnknown =
      "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
  // This line must be exactly kProxyV1MaxLine bytes long, so the case shows that a line of the
  // maximum length is accepted.
  ASSERT_EQ(longUnknown.size(), kProxyV1MaxLine);
  // Each case gives the version, family, source address in its canonical text form, and source
  // port. The destination is not checked. Families without an address expect an empty address and
  // port 0.
  const ValidCase cases[] = {
      {__LINE__, "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\r\n", 1, ProxyFamily::kTcp4, "192.0.2.7", 56324},
      {__LINE__, "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", 1, ProxyFamily::kTcp4, "0.0.0.0", 0},
      {__LINE__, "PROXY TCP6 2001:db8::7 ::1 65535 80\r\n", 1, ProxyFamily::kTcp6, "2001:db8::7", 65535},
      // Written at length and in capitals: shown in the short form.
      {__LINE__, "PROXY TCP6 2001:0DB8:0:0:0:0:0:0007 ::1 1 2\r\n", 1, ProxyFamily::kTcp6, "2001:db8::7", 1},
      {__LINE__, "PROXY TCP6 ::ffff:192.0.2.7 ::1 1 2\r\n", 1, ProxyFamily::kTcp6, "::ffff:192.0.2.7", 1},
      {__LINE__, "PROXY TCP6 1:2:3:4:5:6:7:8 :: 1 2\r\n", 1, ProxyFamily::kTcp6, "1:2:3:4:5:6:7:8", 1},
      {__LINE__, "PROXY UNKNOWN\r\n", 1, ProxyFamily::kUnknown, "", 0},
      {__LINE__, longUnknown, 1, ProxyFamily::kUnknown, "", 0},
      {__LINE__, V2(0x21, 0x11, kInet4Block), 2, ProxyFamily::kTcp4, "192.0.2.7", 56324},
      {__LINE__, V2(0x21, 0x21, kInet6Block), 2, ProxyFamily::kTcp6, "2001:db8::7", 65535},
      // Extensions after the addresses belong to the header.
      {__LINE__, V2(0x21, 0x11, kInet4Block + Bytes({0x04, 0x00, 0x02, 'o', 'k'})), 2, ProxyFamily::kTcp4,
       "192.0.2.7", 56324},
      // Short forms: the longest run of zero groups, the first of equal runs, never a single one.
      {__LINE__, V2(0x21, 0x21, Inet6Source({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3})), 2,
       ProxyFamily::kTcp6, "1:0:0:2::3", 65535},
      {__LINE__, V2(0x21, 0x21, Inet6Source({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4})), 2,
       ProxyFamily::kTcp6, "1::2:0:0:3:4", 65535},
      {__LINE__, V2(0x21, 0x21, Inet6Source({0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7})), 2,
       ProxyFamily::kTcp6, "1:0:2:3:4:5:6:7", 65535},
      {__LINE__, V2(0x21, 0x21, Inet6Source({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})), 2,
       ProxyFamily::kTcp6, "fe80::", 65535},
      {__LINE__, V2(0x21, 0x21, Inet6Source({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1})), 2,
       ProxyFamily::kTcp6, "::ffff:10.0.0.1", 65535},
      // The balancer's own connection: its family byte means nothing.
      {__LINE__, V2(0x20, 0x00, ""), 2, ProxyFamily::kLocal, "", 0},
      {__LINE__, V2(0x20, 0xFF, kInet4Block), 2, ProxyFamily::kLocal, "", 0},
      // Families that name no TCP client keep the connection's own peer.
      {__LINE__, V2(0x21, 0x00, ""), 2, ProxyFamily::kUnknown, "", 0},
      {__LINE__, V2(0x21, 0x31, std::string(216, 'u')), 2, ProxyFamily::kUnknown, "", 0},
      {__LINE__, V2(0x21, 0x12, kInet4Block), 2, ProxyFamily::kUnknown, "", 0},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.line);
    ProxyHeader header;
    // Starts as an empty string so the failure messages can print it even when the parser never
    // sets it.
    const char* reason = "";
    // Every strict prefix, including the empty one at cut 0, must ask for more. The parser may
    // neither accept nor refuse a header before its last byte arrives.
    for (std::size_t cut = 0; cut < c.header.size(); ++cut) {
      ASSERT_EQ(ParseProxyHeader(std::string_view(c.header).substr(0, cut), header, &reason), kProxyHeaderNeedMore)
          << "prefix of " << cut << " bytes: " << reason;
    }
    // The request that follows is not part of the header.
    const std::string received = c.header + "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(ParseProxyHeader(received, header, &reason), kProxyHeaderDone) << reason;
    EXPECT_EQ(header.length, c.header.size());
    EXPECT_EQ(header.version, c.version);
    EXPECT_EQ(header.family, c.family);
    EXPECT_EQ(std::string(header.sourceAddress), c.address);
    EXPECT_EQ(header.sourcePort, c.port);
  }
}

struct MalformedCase {
  int line;
  std::string received;
  std::string reason;
};

TEST(ParseProxyHeader, RefusesMalformedHeadersAsSoonAsTheirBytesShowIt) {
  const std::string tcp4 = "PROXY TCP4 ";
  const std::string tcp6 = "PROXY TCP6 ";
  const std::string badSource = "version 1 line with a bad source address";
  const std::string badPort = "version 1 line with a bad port";
  // Each input is the shortest that shows the fault. "PROXX" is refused after five bytes, and the
  // version 2 cases stop at the version/command byte or the family byte. In the two block cases,
  // substr(0, 16) keeps the 12-byte signature, the two type bytes and the two length bytes. The
  // declared lengths of 11 and 35, one byte short of the 12 and 36 that the address blocks need,
  // are refused from the length field alone.
  const MalformedCase cases[] = {
      {__LINE__, "GET / HTTP/1.1\r\n\r\n", "no PROXY protocol signature"},
      {__LINE__, "PROXX", "no PROXY protocol signature"},
      {__LINE__, "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "no PROXY protocol signature"},
      {__LINE__, std::string("\r\n\r\n\0\r\nQUIX", 12), "no PROXY protocol signature"},
      {__LINE__, tcp4 + "1.2.3.4 5.6.7.8 1 2\n", "version 1 line not ended by CR LF"},
      {__LINE__, "PROXY " + std::string(kProxyV1MaxLine - 6, 'A'), "version 1 line longer than 107 bytes"},
      {__LINE__, "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", "version 1 line with an unknown protocol"},
      {__LINE__, "PROXY \r\n", "version 1 line with an unknown protocol"},
      {__LINE__, "PROXY UNKNOWNX\r\n", "version 1 line with an unknown protocol"},
      {__LINE__, tcp4 + "1.2.3.4 5.6.7.8 1\r\n", "version 1 line with too few fields"},
      {__LINE__, tcp4 + "1.2.3.4 5.6.7.8 1 2 3\r\n", "version 1 line with too many fields"},
      {__LINE__, tcp4 + "1.2.3.4 5.6.7.8 1 2 \r\n", "version 1 line with too many fields"},
      {__LINE__, tcp4 + " 1.2.3.4 5.6.7.8 1 2\r\n", "version 1 line with too many fields"},
      {__LINE__, tcp4 + "256.1.1.1 5.6.7.8 1 2\r\n", badSource},
      {__LINE__, tcp4 + "1.2.3 5.6.7.8 1 2\r\n", badSource},
      {__LINE__, tcp4 + "1.2.3.4.5 5.6.7.8 1 2\r\n", badSource},
      {__LINE__, tcp4 + "01.2.3.4 5.6.7.8 1 2\r\n", badSource},
      {__LINE__, tcp4 + "1..3.4 5.6.7.8 1 2\r\n", badSource},
      {__LINE__, tcp4 + "::1 5.6.7.8 1 2\r\n", badSource},
      {__LINE__, tcp4 + "1.2.3.4 5.6.7.888 1 2\r\n", "version 1 line with a bad destination address"},
      {__LINE__, tcp6 + "1.2.3.4 ::1 1 2\r\n", badSource},
      {__LINE__, tcp6 + "1:::2 ::1 1 2\r\n", badSource},
      {__LINE__, tcp6 + "1::2::3 ::1 1 2\r\n", badSource},
      {__LINE__, tcp6 + "12345:: ::1 1 2\r\n", badSource},
      {__LINE__, tcp6 + "1:2:3:4:5:6:7:8:9 ::1 1 2\r\n", badSource},
      {__LINE__, tcp6 + "1:2:3:4::5:6:7:8 ::1 1 2\r\n", badSource},
      {__LINE__, tcp6 + "1:2:3:4:5:6:7 ::1 1 2\r\n", badSource},
      {__LINE__, tcp6 + "1:2:3:4:5:6:7: ::1 1 2\r\n", badSource},
      {__LINE__, tcp6 + ":1:2:3:4:5:6:7 ::1 1 2\r\n", badSource},
      {__LINE__, tcp6 + "g::1 ::1 1 2\r\n", badSource},
      {__LINE__, tcp6 + "1:2:3:4:5:6:7:1.2.3.4 ::1 1 2\r\n", badSource},
      {__LINE__, tcp4 + "1.2.3.4 5.6.7.8 65536 2\r\n", badPort},
      {__LINE__, tcp4 + "1.2.3.4 5.6.7.8 -1 2\r\n", badPort},
      {__LINE__, tcp4 + "1.2.3.4 5.6.7.8 080 2\r\n", badPort},
      {__LINE__, tcp4 + "1.2.3.4 5.6.7.8 1 0x10\r\n", badPort},
      {__LINE__, tcp4 + "1.2.3.4 5.6.7.8 1 999999\r\n", badPort},
      // Version 2: judged by the bytes that came, before the rest of the header.
      {__LINE__, kV2Signature + "\x11", "version 2 signature with another version"},
      {__LINE__, kV2Signature + "\x22", "version 2 header with an unknown command"},
      {__LINE__, kV2Signature + "\x21\x41", "version 2 header with an unknown address family"},
      {__LINE__, kV2Signature + "\x21\x13", "version 2 header with an unknown address family"},
      {__LINE__, V2(0x21, 0x11, kInet4Block.substr(0, 11)).substr(0, 16), "version 2 address block too short"},
      {__LINE__, V2(0x21, 0x21, kInet6Block.substr(0, 35)).substr(0, 16), "version 2 address block too short"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.line);
    ProxyHeader header;
    const char* reason = "";
    // reason is a const char* and c.reason a std::string, so EXPECT_EQ compares the text, not
    // pointers.
    EXPECT_EQ(ParseProxyHeader(c.received, header, &reason), kProxyHeaderMalformed);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(ParseProxyHeader, AVersion1LineMayTakeItsWholeLengthBeforeItsEnd) {
  ProxyHeader header;
  const char* reason = "";
  // "PROXY UNKNOWN " is 14 bytes, so this line is kProxyV1MaxLine - 1 bytes long with no line end
  // yet, one byte short of the limit.
  const std::string unended = "PROXY UNKNOWN " + std::string(kProxyV1MaxLine - 15, 'x');
  EXPECT_EQ(ParseProxyHeader(unended, header, &reason), kProxyHeaderNeedMore);
  // One more byte brings the line to exactly the limit. An LF that is not preceded by CR, or any
  // other byte, leaves no room for the CR LF, so both inputs are refused.
  EXPECT_EQ(ParseProxyHeader(unended + "\n", header, &reason), kProxyHeaderMalformed);
  EXPECT_EQ(ParseProxyHeader(unended + "x", header, &reason), kProxyHeaderMalformed);
  EXPECT_STREQ(reason, "version 1 line longer than 107 bytes");
}

}  // namespace
}  // namespace halbek

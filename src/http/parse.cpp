#include "http/parse.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "config/ascii.h"
#include "http/percent.h"
#include "http/receive.h"

namespace halbek {

namespace {

constexpr std::size_t kMaxHostValue = 127;
constexpr std::size_t kMaxCookieValue = 4098;
constexpr std::size_t kMaxRefererValue = 2048;
constexpr std::size_t kMaxShortValue = 128;
constexpr std::size_t kMaxLongValue = 256;
// Range values are never refused: one that cannot be used gets the whole file.
constexpr std::size_t kAnyLength = static_cast<std::size_t>(-1);
// Room kept behind the uri copy so routing can append '/' or an index name.
constexpr std::size_t kUriSpare = 256;
static_assert(kMaxContentLengthDigits < 19, "the number must fit a signed 64-bit value");

int Fail(Connection& connection, int status) {
  connection.request.status = status;
  return -1;
}

// A request line refused before its protocol is known is answered with a
// whole HTTP/1.1 head: only an accepted line without protocol gets none.
int RefuseRequestLine(Connection& connection) {
  connection.request.version = MakeVersion(1, 1);
  return Fail(connection, 400);
}

void RemoveTrailingCr(char* line) {
  std::size_t length = std::strlen(line);
  if (length > 0 && line[length - 1] == '\r') line[length - 1] = '\0';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<bool, 256> MakeTable(const char* extra, bool alphanumeric) {
  std::array<bool, 256> table{};
  for (const char* c = extra; *c != '\0'; ++c) table[static_cast<unsigned char>(*c)] = true;
  if (alphanumeric) {
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  }
  return table;
}
// Characters of a method or header field name.
constexpr std::array<bool, 256> kTokenTable = MakeTable("!#$%&'*+-.^_`|~", true);
// Characters of a host name or IPv4 address, and of an IPv6 address.
constexpr std::array<bool, 256> kHostNameTable = MakeTable("-.", true);
constexpr std::array<bool, 256> kAddressTable = MakeTable(":.0123456789abcdefABCDEF", false);

bool IsToken(char c) { return kTokenTable[static_cast<unsigned char>(c)]; }
// A request-target holds only visible ASCII: no blank, no control byte and no
// raw byte above 0x7E (non-ASCII names come percent-encoded).
bool IsTargetCharacter(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u > ' ' && u < 0x7F;
}
// A field value holds no control byte but tab.
bool IsValueCharacter(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

int MethodCode(std::string_view token) {
  if (token == "GET") return kMethodGet;
  if (token == "HEAD") return kMethodHead;
  if (token == "POST") return kMethodPost;
  return kMethodOther;
}

// Exactly "HTTP/" digit '.' digit. A major version above 1 is refused: such a
// client does not speak this protocol, whatever its request line looks like.
bool ParseProtocol(const char* token, std::uint32_t& version) {
  if (std::strncmp(token, "HTTP/", 5) != 0) return false;
  const char* p = token + 5;
  if (!IsDigit(p[0]) || p[1] != '.' || !IsDigit(p[2]) || p[3] != '\0' || p[0] > '1') return false;
  version = MakeVersion(static_cast<std::uint32_t>(p[0] - '0'), static_cast<std::uint32_t>(p[2] - '0'));
  return true;
}

// Where the path of a target begins: the target itself in origin form
// ("/x") and asterisk form ("*"); after the authority in absolute form
// ("http://host/x", the path then may be empty), which then goes to
// authority. Null for any other form.
const char* PathOfTarget(const char* target, std::string_view& authority) {
  authority = {};
  if (*target == '/' || std::strcmp(target, "*") == 0) return target;
  std::string_view text(target);
  std::size_t schemeLength = 0;
  if (text.size() >= 7 && EqualsIgnoreCase(text.substr(0, 7), "http://")) schemeLength = 7;
  if (text.size() >= 8 && EqualsIgnoreCase(text.substr(0, 8), "https://")) schemeLength = 8;
  if (schemeLength == 0) return nullptr;
  const std::size_t path = text.find('/', schemeLength);
  if (path == schemeLength) return nullptr;  // no authority
  authority = text.substr(schemeLength, path == std::string_view::npos ? path : path - schemeLength);
  return target + (path == std::string_view::npos ? text.size() : path);
}

// Tokens split at commas, the blanks around each dropped. Stops at the first
// empty token. The first keep-alive or close token is the connection's value;
// a close token anywhere, in this line or a later one, closes the connection.
// Every other token (Upgrade, TE, an extension) names an option the server
// does not use, and is passed over.
int ParseConnectionValue(char* value, Connection& connection) {
  Request& request = connection.request;
  char* token = value;
  for (;;) {
    while (IsBlank(*token)) ++token;
    char* comma = std::strchr(token, ',');
    char* end = comma != nullptr ? comma : token + std::strlen(token);
    while (end > token && IsBlank(end[-1])) --end;
    if (end == token) break;
    *end = '\0';
    if (EqualsIgnoreCase(token, "close")) {
      if (request.connectionHeader == nullptr) request.connectionHeader = token;
      connection.requestsLeft = 1;
    } else if (request.connectionHeader != nullptr) {
      // settled by an earlier token
    } else if (EqualsIgnoreCase(token, "keep-alive")) {
      request.connectionHeader = token;
    }
    if (comma == nullptr) break;
    token = comma + 1;
  }
  return 1;
}

// A plain decimal number of at most kMaxContentLengthDigits digits; two lines
// must agree.
int ParseContentLength(const char* value, Connection& connection) {
  Request& request = connection.request;
  const std::size_t digits = std::strlen(value);
  if (digits == 0 || digits > kMaxContentLengthDigits) return Fail(connection, 400);
  long long length = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (!IsDigit(*p)) return Fail(connection, 400);
    length = length * 10 + (*p - '0');
  }
  if (request.hasContentLength && request.contentLength != length) return Fail(connection, 400);
  request.hasContentLength = true;
  request.contentLength = length;
  return 1;
}

// A host name or IPv4 address, or an IPv6 address in brackets, then
// optionally ':' and a port of digits; or nothing at all.
bool IsHostValue(std::string_view value) {
  std::size_t at = 0;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (at = 1; at < close; ++at) {
      if (!kAddressTable[static_cast<unsigned char>(value[at])]) return false;
    }
    ++at;
  } else {
    while (at < value.size() && kHostNameTable[static_cast<unsigned char>(value[at])]) ++at;
    if (at == 0 && !value.empty()) return false;
  }
  if (at == value.size()) return true;
  if (value[at] != ':') return false;
  for (++at; at < value.size(); ++at) {
    if (!IsDigit(value[at])) return false;
  }
  return true;
}

// One Host line; on HTTP/1.1 it must name something.
int ParseHostValue(const char* value, Connection& connection) {
  Request& request = connection.request;
  if (request.host != nullptr) return Fail(connection, 400);
  const std::size_t length = std::strlen(value);
  if (length > kMaxHostValue) return Fail(connection, 400);
  if (length == 0 && IsVersionAbove10(request.version)) return Fail(connection, 400);
  if (!IsHostValue(std::string_view(value, length))) return Fail(connection, 400);
  request.host = value;
  return 1;
}

// Chunked is the one transfer coding taken, alone: with any other coding
// before it the answer is 501, without it at the end (or with a length, or on
// a request that cannot carry a coding) 400. 1 when the body comes in chunks.
int ReadTransferEncoding(Connection& connection) {
  Request& request = connection.request;
  if (request.hasContentLength || !IsVersionAbove10(request.version)) return Fail(connection, 400);
  std::string_view codings(request.transferEncoding);
  const std::size_t comma = codings.rfind(',');
  const std::string_view last = TrimBlanks(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
  if (!EqualsIgnoreCase(last, "chunked")) return Fail(connection, 400);
  if (comma == std::string_view::npos) {
    request.chunked = true;
    return 1;
  }
  // Chunked once, at the end; any other coding before it is not implemented.
  for (std::string_view rest = codings.substr(0, comma); !rest.empty();) {
    const std::size_t next = rest.find(',');
    if (EqualsIgnoreCase(TrimBlanks(rest.substr(0, next)), "chunked")) return Fail(connection, 400);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
  }
  return Fail(connection, 501);
}

struct KnownHeader {
  std::string_view name;
  const char* Request::*field;
  std::size_t maxLength;
};

// Looked up in this order, without regard to case; the entries without a
// field have rules of their own.
constexpr KnownHeader kKnownHeaders[] = {
    {"Accept", &Request::accept, kMaxLongValue},
    {"Accept-Language", &Request::acceptLanguage, kMaxShortValue},
    {"Accept-Encoding", &Request::acceptEncoding, kMaxLongValue},
    {"User-Agent", &Request::userAgent, kMaxLongValue},
    {"Connection", nullptr, 0},
    {"Referer", &Request::referer, kMaxRefererValue},
    {"Host", nullptr, 0},
    {"Cookie", &Request::cookie, kMaxCookieValue},
    {"If-Modified-Since", &Request::ifModifiedSince, kMaxShortValue},
    {"If-None-Match", &Request::ifNoneMatch, kAnyLength},
    {"Range", &Request::range, kAnyLength},
    {"If-Range", &Request::ifRange, kAnyLength},
    {"Authorization", &Request::authorization, kMaxShortValue},
    {"Content-Type", &Request::contentType, kMaxShortValue},
    {"Expect", &Request::expect, kMaxShortValue},
    {"Content-Length", nullptr, 0},
    {"Transfer-Encoding", nullptr, 0},
};

// Splits the body bytes that came with the head: the announced body stays,
// the rest is the start of the next request.
void SettleBody(Connection& connection) {
  Request& request = connection.request;
  if (request.chunked) {
    // Where a chunked body ends is known only once it is read: a POST keeps
    // what came with the head; any other request cannot be told from the
    // next, and ends the connection.
    request.hasBody = request.method == kMethodPost;
    if (request.method != kMethodPost) {
      connection.requestsLeft = 1;
      connection.body.clear();
      request.bodyReceived = 0;
    }
    return;
  }
  if (request.bodyReceived > request.contentLength) {
    const auto length = static_cast<std::size_t>(request.contentLength);
    connection.pending.assign(connection.body, length, std::string::npos);
    connection.body.resize(length);
    request.bodyReceived = request.contentLength;
  }
  // Only a POST takes its body. Any other request's body is dropped before
  // the next head is read, so that it is never taken for a request; one too
  // large to drop ends the connection after the response.
  request.hasBody = request.method == kMethodPost && request.bodyReceived > 0;
  if (request.method != kMethodPost && request.contentLength > 0) {
    if (request.contentLength > kMaxDiscardedBody) {
      connection.requestsLeft = 1;
    } else {
      connection.skipBytes = request.contentLength - request.bodyReceived;
    }
    connection.body.clear();
    request.bodyReceived = 0;
  }
}

}  // namespace

int ParseRequestLine(char* line, Connection& connection) {
  Request& request = connection.request;
  RemoveTrailingCr(line);

  char* method = line;
  std::size_t methodLength = 0;
  while (IsToken(method[methodLength])) ++methodLength;
  if (methodLength == 0 || methodLength > kMaxMethodLength) return RefuseRequestLine(connection);
  char* rest = method + methodLength;
  // One blank, then a target.
  if (rest[0] != ' ' || rest[1] == ' ' || rest[1] == '\0') return RefuseRequestLine(connection);
  *rest++ = '\0';
  request.methodName = method;
  request.method = MethodCode(std::string_view(method, methodLength));

  char* target = rest;
  std::size_t targetLength = 0;
  while (IsTargetCharacter(target[targetLength])) ++targetLength;
  char* stop = target + targetLength;
  if (*stop != ' ' && *stop != '\0') return RefuseRequestLine(connection);
  char stopChar = *stop;
  *stop = '\0';
  char* question = std::strchr(target, '?');
  if (question != nullptr) *question = '\0';
  if (std::strlen(target) > kMaxRequestTarget) return RefuseRequestLine(connection);
  std::string_view authority;
  const char* path = PathOfTarget(target, authority);
  if (path == nullptr) return RefuseRequestLine(connection);
  request.rawUri = target;
  try {
    connection.targetHost.assign(authority);
    const std::size_t pathLength = std::strlen(path);
    connection.uri.reserve(std::max<std::size_t>(pathLength, 1) + kUriSpare);
    if (!DecodeRequestPath(std::string_view(path, pathLength), connection.uri)) {
      return RefuseRequestLine(connection);
    }
    if (connection.uri.empty()) connection.uri = "/";  // "http://host" names the root
  } catch (const std::bad_alloc&) {
    return Fail(connection, 500);
  }
  request.hasUri = true;

  if (question != nullptr) {
    char* query = question + 1;
    if (*query != '\0' || stopChar == '\0') {
      if (std::strlen(query) > kMaxQueryString) return RefuseRequestLine(connection);
      request.queryString = query;
    }
  }
  // No protocol: the version-0 form, answered without response headers.
  if (stopChar == '\0') return 1;

  char* protocol = stop + 1;
  std::uint32_t version = 0;
  if (std::strlen(protocol) > kMaxProtocolLength || !ParseProtocol(protocol, version)) {
    return RefuseRequestLine(connection);
  }
  request.protocol = protocol;
  request.version = version;
  return 1;
}

int ParseHeaderLine(char* line, Connection& connection) {
  Request& request = connection.request;
  RemoveTrailingCr(line);
  if (*line == '\0') return 1;

  // A name of token characters right up to the colon: no blank before it, no
  // line folded onto the one before.
  std::size_t nameLength = 0;
  while (IsToken(line[nameLength])) ++nameLength;
  if (nameLength == 0 || line[nameLength] != ':') return Fail(connection, 400);
  line[nameLength] = '\0';
  const std::string_view name(line, nameLength);

  // Blanks around the value are not part of it.
  char* value = line + nameLength + 1;
  while (IsBlank(*value)) ++value;
  char* end = value;
  for (char* p = value; *p != '\0'; ++p) {
    if (!IsValueCharacter(*p)) return Fail(connection, 400);
    if (!IsBlank(*p)) end = p + 1;
  }
  *end = '\0';

  for (const KnownHeader& header : kKnownHeaders) {
    if (!EqualsIgnoreCase(header.name, name)) continue;
    if (header.field == nullptr) {
      if (header.name == "Connection") return ParseConnectionValue(value, connection);
      if (header.name == "Host") return ParseHostValue(value, connection);
      if (header.name == "Content-Length") return ParseContentLength(value, connection);
      // A second line would add codings to the first.
      if (request.transferEncoding != nullptr) return Fail(connection, 400);
      request.transferEncoding = value;
      return 1;
    }
    const char*& field = request.*header.field;
    if (field != nullptr) return 1;  // the first occurrence wins
    if (std::strlen(value) > header.maxLength) return Fail(connection, 400);
    field = value;
    return 1;
  }
  return 1;
}

int ParseRequest(char* head, Connection& connection) {
  Request& request = connection.request;
  // Refused at reception, or parsed below: the request's end is unknown and
  // the connection closes after the answer.
  const auto refuse = [&connection] {
    connection.requestsLeft = 1;
    return -1;
  };
  if (request.status != 0) {
    if (request.version == 0) request.version = MakeVersion(1, 1);
    return refuse();
  }
  char* cursor = head;
  // Empty lines before the request line are passed over.
  while (*cursor == '\n' || (cursor[0] == '\r' && cursor[1] == '\n')) cursor += *cursor == '\r' ? 2 : 1;
  bool firstLine = true;
  for (;;) {
    char* line = cursor;
    char* end = std::strchr(line, '\n');
    if (end != nullptr) {
      *end = '\0';
      cursor = end + 1;
    } else {
      cursor = line + std::strlen(line);
    }
    if (firstLine) {
      if (ParseRequestLine(line, connection) != 1) return refuse();
      firstLine = false;
    } else {
      if (line[0] == '\0' || (line[0] == '\r' && line[1] == '\0')) break;  // the blank line ends the head
      if (ParseHeaderLine(line, connection) != 1) return refuse();
    }
    if (*cursor == '\0') break;
  }
  if (request.host == nullptr && IsVersionAbove10(request.version)) {
    Fail(connection, 400);
    return refuse();
  }
  // An absolute-form target names the host itself: the Host line is not used.
  if (!connection.targetHost.empty()) {
    const std::string& host = connection.targetHost;
    if (host.size() > kMaxHostValue || !IsHostValue(host)) {
      Fail(connection, 400);
      return refuse();
    }
    request.host = host.c_str();
  }
  if (request.transferEncoding != nullptr && ReadTransferEncoding(connection) != 1) return refuse();
  SettleBody(connection);
  return 1;
}

}  // namespace halbek

#include "http/parse.h"

#include <climits>
#include <cstring>
#include <new>
#include <string_view>

#include "config/ascii.h"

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

int Fail(Connection& connection, int status) {
  connection.request.status = status;
  return -1;
}

void RemoveTrailingCr(char* line) {
  std::size_t length = std::strlen(line);
  if (length > 0 && line[length - 1] == '\r') line[length - 1] = '\0';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int MethodCode(std::string_view token) {
  if (token == "GET") return kMethodGet;
  if (token == "HEAD") return kMethodHead;
  if (token == "POST") return kMethodPost;
  return kMethodOther;
}

// "HTTP/" digits '.' digits, anything after is not looked at; each number
// keeps its low 16 bits. false when the token has another form.
bool ParseProtocol(const char* token, std::uint32_t& version) {
  if (std::strncmp(token, "HTTP/", 5) != 0) return false;
  const char* p = token + 5;
  std::uint32_t numbers[2] = {0, 0};
  for (int part = 0; part < 2; ++part) {
    if (!IsDigit(*p)) return false;
    while (IsDigit(*p)) numbers[part] = numbers[part] * 10 + static_cast<std::uint32_t>(*p++ - '0');
    if (part == 0 && *p++ != '.') return false;
  }
  version = MakeVersion(numbers[0], numbers[1]);
  return true;
}

// The standard decimal conversion (leading white space, a sign, digits up to
// the first other character), saturating instead of overflowing.
long long ParseDecimal(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  for (; IsDigit(*text); ++text) {
    int digit = *text - '0';
    if (value > (LLONG_MAX - digit) / 10) {
      value = LLONG_MAX;
      while (IsDigit(*text)) ++text;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// Tokens split at commas, the blank after a comma kept. Stops at the first
// empty token; the first keep-alive or close token settles it, and later
// tokens and lines pass untested.
int ParseConnectionValue(char* value, Connection& connection) {
  Request& request = connection.request;
  char* token = value;
  while (request.connectionHeader == nullptr && *token != '\0' && *token != ',') {
    char* comma = std::strchr(token, ',');
    if (comma != nullptr) *comma = '\0';
    if (EqualsIgnoreCase(token, "keep-alive")) {
      request.connectionHeader = token;
    } else if (EqualsIgnoreCase(token, "close")) {
      request.connectionHeader = token;
      connection.requestsLeft = 1;
    } else if (!EqualsIgnoreCase(token, "TE")) {
      return Fail(connection, 400);
    }
    if (comma == nullptr) break;
    token = comma + 1;
  }
  return 1;
}

struct KnownHeader {
  std::string_view name;
  const char* Request::*field;
  std::size_t maxLength;
};

// Looked up in this order; "Connection:" and "Content-Length:" have rules of their own.
constexpr KnownHeader kKnownHeaders[] = {
    {"Accept:", &Request::accept, kMaxLongValue},
    {"Accept-Language:", &Request::acceptLanguage, kMaxShortValue},
    {"Accept-Encoding:", &Request::acceptEncoding, kMaxLongValue},
    {"User-Agent:", &Request::userAgent, kMaxLongValue},
    {"Connection:", &Request::connectionHeader, 0},
    {"Referer:", &Request::referer, kMaxRefererValue},
    {"Host:", &Request::host, kMaxHostValue},
    {"Cookie:", &Request::cookie, kMaxCookieValue},
    {"If-Modified-Since:", &Request::ifModifiedSince, kMaxShortValue},
    {"Range:", &Request::range, kAnyLength},
    {"If-Range:", &Request::ifRange, kAnyLength},
    {"Authorization:", &Request::authorization, kMaxShortValue},
    {"Content-Type:", &Request::contentType, kMaxShortValue},
    {"Content-Length:", nullptr, 0},
};

}  // namespace

int ParseRequestLine(char* line, Connection& connection) {
  Request& request = connection.request;
  RemoveTrailingCr(line);
  if (*line == '\0') return Fail(connection, 400);

  char* method = line;
  std::size_t methodLength = std::strcspn(method, " ");
  if (methodLength > kMaxMethodLength) return Fail(connection, 400);
  char* rest = method + methodLength;
  if (*rest == '\0' || rest[1] == '\0') return Fail(connection, 400);
  *rest++ = '\0';
  request.methodName = method;
  request.method = MethodCode(std::string_view(method, methodLength));

  char* target = rest;
  std::size_t targetLength = std::strcspn(target, "? ");
  if (targetLength > kMaxRequestTarget) return Fail(connection, 400);
  char* stop = target + targetLength;
  char stopChar = *stop;
  *stop = '\0';
  request.rawUri = target;
  try {
    connection.uri.reserve(targetLength + kUriSpare);
    connection.uri.assign(target, targetLength);
  } catch (const std::bad_alloc&) {
    return Fail(connection, 500);
  }
  request.hasUri = true;

  if (stopChar == '?') {
    char* query = stop + 1;
    if (*query == ' ') {
      stop = query;
    } else {
      std::size_t queryLength = std::strcspn(query, " ");
      if (queryLength > kMaxQueryString) return Fail(connection, 400);
      stop = query + queryLength;
      stopChar = *stop;
      *stop = '\0';
      request.queryString = query;
    }
  }
  // No protocol: the version-0 form, answered without response headers.
  if (stopChar == '\0') return 1;

  char* protocol = stop + 1;
  std::uint32_t version = 0;
  if (std::strlen(protocol) > kMaxProtocolLength || !ParseProtocol(protocol, version)) {
    return Fail(connection, 400);
  }
  request.protocol = protocol;
  request.version = version;
  return 1;
}

int ParseHeaderLine(char* line, Connection& connection) {
  Request& request = connection.request;
  RemoveTrailingCr(line);
  if (*line == '\0') return 1;

  std::size_t nameLength = std::strcspn(line, " ");
  char* value = line + nameLength;
  if (*value == ' ') *value++ = '\0';
  std::string_view name(line, nameLength);

  for (const KnownHeader& header : kKnownHeaders) {
    if (header.name != name) continue;
    if (name == "Connection:") return ParseConnectionValue(value, connection);
    if (header.field == nullptr) {  // "Content-Length:"
      if (request.contentLength != 0 || *value == '\0') return 1;
      long long length = ParseDecimal(value);
      if (length < 0) return Fail(connection, 400);
      request.contentLength = length;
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
  char* cursor = head;
  bool firstLine = true;
  for (;;) {
    while (*cursor == '\n') ++cursor;  // runs of line feeds give no empty lines
    if (*cursor == '\0' && !firstLine) break;
    char* line = cursor;
    char* end = std::strchr(line, '\n');
    if (end != nullptr) {
      *end = '\0';
      cursor = end + 1;
    } else {
      cursor = line + std::strlen(line);
    }
    if (firstLine) {
      if (ParseRequestLine(line, connection) != 1) return -1;
      firstLine = false;
    } else {
      RemoveTrailingCr(line);
      if (ParseHeaderLine(line, connection) != 1) return -1;
    }
  }
  // Bytes beyond the announced body are not passed on; the connection then
  // ends after this response.
  if (request.bodyReceived > request.contentLength) {
    connection.body.resize(static_cast<std::size_t>(request.contentLength));
    request.bodyReceived = request.contentLength;
    connection.requestsLeft = 1;
  }
  return 1;
}

}  // namespace halbek

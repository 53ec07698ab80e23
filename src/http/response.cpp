#include "http/response.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/ascii.h"
#include "http/date.h"
#include "platform/format.h"

namespace halbek {

namespace {

// The error page name is built in a buffer of this size.
constexpr std::size_t kErrorPageNameSize = 256;
// Past the first buffer the file goes out in blocks of this size straight
// from the file; bytesSent is kept per block.
constexpr std::uint64_t kSendFileBlock = 1 << 20;

constexpr char kConnectionClose[] = "Close";
constexpr char kConnectionKeepAlive[] = "Keep-Alive";

struct ErrorStatus {
  int status;
  const char* pageName;  // appended to serverRoot and errorFiles
  const char* text;
};

constexpr ErrorStatus kErrorStatuses[] = {
    {400, "/400.htm", "400 Bad Request"},
    {401, "/401.htm", "401 Unauthorized"},
    {403, "/403.htm", "403 Forbidden"},
    {404, "/404.htm", "404 Not Found"},
    {405, "/405.htm", "405 Method Not Allowed"},
    {500, "/500.htm", "500 Internal Server Error"},
    {501, "/501.htm", "501 Not Implemented"},
};

constexpr char kUnauthorizedHead[] =
    "HTTP/1.1 %s\r\nServer: %s\r\nDate: %s\r\nWWW-Authenticate: Basic realm=\"test\"\r\n"
    "Pragma: no-cache\r\nContent-type: text/html\r\nContent-Length: %lld\r\nConnection: %s\r\n\r\n";
constexpr char kErrorHead[] =
    "HTTP/1.1 %s\r\nServer: %s\r\nDate: %s\r\nPragma: no-cache\r\nContent-type: text/html\r\n"
    "Content-Length: %lld\r\nConnection: %s\r\n\r\n";
constexpr char kRedirectHead[] =
    "HTTP/1.1 302 Found\r\nServer: %s\r\nDate: %s\r\nContent-Type: text/html\r\n"
    "Content-Length: %d\r\nConnection: %s\r\nLocation: %s\r\n\r\n";
constexpr char kRedirectBody[] =
    "<HTML>\r\n<HEAD>\r\n<TITLE>302 Found</TITLE>\r\n</HEAD>\r\n<BODY>\r\n<H2>302 Found</H2>\r\n"
    "The actual URL is '%s'.\r\n</BODY>\r\n</HTML>\r\n";

const ErrorStatus* FindErrorStatus(int status) {
  for (const ErrorStatus& entry : kErrorStatuses) {
    if (entry.status == status) return &entry;
  }
  return nullptr;
}

// Appends the formatted text whole: a Location may be longer than the bounded
// formatter's texts, and it is never cut.
void AppendFormatted(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormatted(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length > 0) {
    std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(out.data() + start, static_cast<std::size_t>(length) + 1, format, args);
    out.resize(start + static_cast<std::size_t>(length));
  }
  va_end(args);
}

bool HasControlByte(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7F) return true;
  }
  return false;
}

// The request's Host, unless a control byte in it could split the head; then
// the default host's name.
const char* RedirectHost(const Connection& connection) {
  const char* host = connection.request.host;
  if (host != nullptr && !HasControlByte(host)) return host;
  if (connection.server != nullptr && !connection.server->virtualHosts.empty()) {
    return connection.server->virtualHosts.front().hostName.c_str();
  }
  return "";
}

}  // namespace

const char* ApplyKeepAliveRule(Connection& connection) {
  const Request& request = connection.request;
  if (VersionMajor(request.version) == 0) {
    connection.requestsLeft = 1;
  } else if (request.version == MakeVersion(1, 0)) {
    bool keepAlive = request.connectionHeader != nullptr &&
                     EqualsIgnoreCase(request.connectionHeader, "keep-alive");
    if (!keepAlive) connection.requestsLeft = 1;
  }
  return connection.requestsLeft == 1 ? kConnectionClose : kConnectionKeepAlive;
}

int SendErrorResponse(Connection& connection) {
  Request& request = connection.request;
  if (request.status == 302) return SendRedirect(connection);
  const ErrorStatus* entry = FindErrorStatus(request.status);
  if (entry == nullptr) return -1;

  // A name that would not fit the buffer counts as a missing page.
  const std::string& root = serverConfig.serverRoot;
  const std::string& errors = serverConfig.errorFiles;
  if (root.size() + errors.size() + std::strlen(entry->pageName) >= kErrorPageNameSize) return -1;
  char pageName[kErrorPageNameSize];
  FormatText(pageName, sizeof pageName, "%s%s%s", root.c_str(), errors.c_str(), entry->pageName);
  File page;
  if (page.OpenRead(pageName) != 0) return -1;

  char date[kDateTextSize] = {};
  FormatHttpDate(date);
  FileAttributes attributes;
  if (!page.GetAttributes(attributes)) attributes.size = 0;
  const char* connectionValue = ApplyKeepAliveRule(connection);

  char buffer[kTransferBufferSize];
  if (VersionMajor(request.version) == 0) {
    return SendFileBody(page, buffer, sizeof buffer, 0, connection);
  }
  const char* head = request.status == 401 ? kUnauthorizedHead : kErrorHead;
  int headLength = FormatText(buffer, sizeof buffer, head, entry->text, kServerName, date,
                              static_cast<long long>(attributes.size), connectionValue);
  if (request.method == kMethodHead) {
    return connection.socket.SendAll(buffer, static_cast<std::size_t>(headLength)) > 0 ? 1 : -1;
  }
  return SendFileBody(page, buffer, sizeof buffer, static_cast<std::size_t>(headLength), connection);
}

int SendRedirect(Connection& connection) {
  Request& request = connection.request;
  char date[kDateTextSize] = {};
  FormatHttpDate(date);
  const char* connectionValue = connection.requestsLeft == 1 ? kConnectionClose : kConnectionKeepAlive;

  std::string& uri = connection.uri;
  if (uri.empty() || uri.back() != '/') uri.push_back('/');
  std::string location = "http://";
  location.append(RedirectHost(connection)).append(uri);

  std::string body;
  AppendFormatted(body, kRedirectBody, location.c_str());
  std::string response;
  response.reserve(256 + location.size() + body.size());
  AppendFormatted(response, kRedirectHead, kServerName, date, static_cast<int>(body.size()),
                  connectionValue, location.c_str());
  if (request.method != kMethodHead) response.append(body);
  return connection.socket.SendAll(response) > 0 ? 1 : -1;
}

int SendFileBody(File& file, char* buffer, std::size_t size, std::size_t offset,
                 Connection& connection) {
  Request& request = connection.request;
  long got = file.Read(buffer + offset, size - offset);
  if (got < 0) return -1;
  std::size_t count = offset + static_cast<std::size_t>(got);
  // A short first read reached the end of the file.
  const bool more = static_cast<std::size_t>(got) == size - offset;
  // A send that fails records 200, whatever status the caller chose.
  if (count == 0 || connection.socket.SendAll(buffer, count, more) <= 0) {
    request.status = 200;
    return 1;
  }
  request.bytesSent += got;
  if (!more) return 1;

  // The rest goes straight from the file, up to the size the head announced.
  FileAttributes attributes;
  const std::uint64_t end = file.GetAttributes(attributes) ? attributes.size : 0;
  std::uint64_t position = static_cast<std::uint64_t>(got);
  while (position < end) {
    const std::uint64_t block = std::min<std::uint64_t>(end - position, kSendFileBlock);
    long long sent = connection.socket.SendFileRange(file, position, block);
    if (sent < 0) {
      request.status = 200;
      return 1;
    }
    request.bytesSent += sent;
    position += static_cast<std::uint64_t>(sent);
    if (static_cast<std::uint64_t>(sent) < block) break;  // the file got shorter
  }
  return 1;
}

}  // namespace halbek

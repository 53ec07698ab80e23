#include "http/response.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/ascii.h"
#include "http/compress_answer.h"
#include "http/date.h"
#include "http/http1_writer.h"
#include "http/response_model.h"
#include "http/percent.h"
#include "http/send.h"
#include "platform/format.h"

namespace halbek {

namespace {

// The error page name is built in a buffer of this size.
constexpr std::size_t kErrorPageNameSize = 256;
// Room for the built-in page, which names the status twice.
constexpr std::size_t kBuiltInPageSize = 256;
static_assert(kBuiltInPageSize * 2 < kTransferBufferSize, "head and built-in page go out in one buffer");
// Past the first buffer the file goes out in blocks of this size straight
// from the file; bytesSent is kept per block.
constexpr std::uint64_t kSendFileBlock = 1 << 20;

constexpr char kErrorPageType[] = "text/html";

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
    {413, "/413.htm", "413 Content Too Large"},
    {500, "/500.htm", "500 Internal Server Error"},
    {501, "/501.htm", "501 Not Implemented"},
    {502, "/502.htm", "502 Bad Gateway"},
    {503, "/503.htm", "503 Service Unavailable"},
};

// Sent when the status has no error page file.
constexpr char kBuiltInPage[] =
    "<HTML><HEAD><TITLE>%s</TITLE></HEAD><BODY><H1>%s</H1></BODY></HTML>\r\n";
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

// The request's Host (host-name characters only, the parser saw to that),
// unless it is empty or a control byte in it could split the head; then the
// default host's name.
const char* RedirectHost(const Connection& connection) {
  const char* host = connection.request.host;
  if (host != nullptr && *host != '\0' && !HasControlByte(host)) return host;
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
  const std::string& root = Config().serverRoot;
  const std::string& errors = Config().errorFiles;
  File page;
  bool hasPage = false;
  if (root.size() + errors.size() + std::strlen(entry->pageName) < kErrorPageNameSize) {
    char pageName[kErrorPageNameSize];
    FormatText(pageName, sizeof pageName, "%s%s%s", root.c_str(), errors.c_str(), entry->pageName);
    hasPage = page.OpenRead(pageName) == 0;
  }

  char date[kDateTextSize] = {};
  FormatHttpDate(date);
  char builtIn[kBuiltInPageSize];
  ResponseFields fields;
  Response response(fields);
  SplitStatusText(entry->text, response.code, response.reason);
  std::uint64_t pageSize = 0;
  CompressChoice choice;
  if (hasPage) {
    FileAttributes attributes;
    pageSize = page.GetAttributes(attributes) ? attributes.size : 0;
    response.body = BodySource::FileRange(page, 0, pageSize);
    choice = ChooseCompression(connection, kErrorPageType, static_cast<std::int64_t>(pageSize));
    // The directory's "Options nocompress" is known when routing read it.
    if ((request.accessFlags & ACCESS_NOCOMPRESS) != 0) choice = {};
  } else {
    const int length = FormatText(builtIn, sizeof builtIn, kBuiltInPage, entry->text, entry->text);
    response.body = BodySource::Bytes({builtIn, static_cast<std::size_t>(length)});
  }
  response.Add("Server", kServerName);
  response.Add("Date", date);
  if (request.status == 401) response.Add("WWW-Authenticate", "Basic realm=\"test\"");
  if (request.status == 405) response.Add("Allow", "GET, HEAD");  // a 405 comes only where a POST is not taken
  response.Add("Pragma", "no-cache");
  response.Add("Content-type", kErrorPageType);
  const bool coded = choice.coding != ContentCoding::Identity;
  if (coded) {
    response.body = BodySource::Produced(BodyKind::kStream, -1);
    response.Add("Transfer-Encoding", "chunked", FieldRole::kChunked);
    response.Add("Content-Encoding", CodingName(choice.coding));
  } else {
    response.Add("Content-Length", {}, FieldRole::kContentLength);
  }
  if (choice.varies) response.Add("Vary", kVaryAcceptEncoding);
  response.Add("Connection", {}, FieldRole::kConnection);

  const Http1Sent sent =
      coded ? SendCodedFile(connection, response, page, pageSize, choice.coding) : SendHttp1Response(connection, response);
  switch (sent) {
    case Http1Sent::kDone: return 1;
    case Http1Sent::kNothing: return -1;
    case Http1Sent::kFailed: break;
  }
  // A head alone that did not go out sent nothing; a page that breaks off
  // is logged with 200.
  if (request.method == kMethodHead && VersionMajor(request.version) != 0) return -1;
  request.status = 200;
  return 1;
}

int SendRedirect(Connection& connection) {
  Request& request = connection.request;
  char date[kDateTextSize] = {};
  FormatHttpDate(date);

  std::string& uri = connection.uri;
  if (uri.empty() || uri.back() != '/') uri.push_back('/');
  // The path goes out percent-encoded: no client byte reaches the head or the
  // page as it came.
  std::string location = connection.IsSecure() ? "https://" : "http://";
  location.append(RedirectHost(connection));
  AppendEncodedPath(location, uri);
  if (request.queryString != nullptr) {
    location.push_back('?');
    AppendEncodedQuery(location, request.queryString);
  }

  std::string body;
  AppendFormatted(body, kRedirectBody, location.c_str());
  ResponseFields fields;
  Response response(fields);
  response.code = 302;
  response.reason = "Found";
  // Every request gets the whole head; the keep-alive value is the countdown's.
  response.headWithoutVersion = true;
  response.keepAlive = KeepAlive::kByCountdown;
  response.body = BodySource::Bytes(body);
  response.Add("Server", kServerName);
  response.Add("Date", date);
  response.Add("Content-Type", "text/html");
  response.Add("Content-Length", {}, FieldRole::kContentLength);
  response.Add("Connection", {}, FieldRole::kConnection);
  response.Add("Location", location);
  return SendHttp1Response(connection, response) == Http1Sent::kDone ? 1 : -1;
}

std::uint64_t SendFileExactly(Connection& connection, File& file, std::uint64_t offset, std::uint64_t count) {
  Request& request = connection.request;
  std::uint64_t done = 0;
  while (done < count) {
    const std::uint64_t block = std::min<std::uint64_t>(count - done, kSendFileBlock);
    bool fileEnded = false;
    const long long sent = SendResponseFile(connection, file, offset + done, block, &fileEnded);
    if (sent > 0) {
      request.bytesSent += sent;
      done += static_cast<std::uint64_t>(sent);
    }
    if (sent < 0 || static_cast<std::uint64_t>(sent) < block) {
      // The client still waits for bytes the head announced: the connection
      // cannot carry on.
      connection.requestsLeft = 1;
      if (fileEnded) ReportShortFile(connection, count - done);
      break;
    }
  }
  return done;
}

int SendFileBody(File& file, std::uint64_t length, char* buffer, std::size_t size, std::size_t offset,
                 Connection& connection) {
  Request& request = connection.request;
  // Never more than the head announced, whatever the file holds by now.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
  long got = wanted > 0 ? file.Read(buffer + offset, wanted) : 0;
  if (got < 0) return -1;
  const auto first = static_cast<std::size_t>(got);
  const std::uint64_t rest = length - first;
  // A short first read: the file shrank since its size was taken.
  const bool shortFile = first < wanted;
  const std::size_t count = offset + first;
  // A send that fails records 200, whatever status the caller chose.
  if (count > 0 && SendResponseBytes(connection, buffer, count, rest > 0 && !shortFile) <= 0) {
    request.status = 200;
    connection.requestsLeft = 1;
    return 1;
  }
  request.bytesSent += got;
  if (shortFile) {
    connection.requestsLeft = 1;
    ReportShortFile(connection, length - first);
    return 1;
  }
  if (rest == 0) return 1;
  if (rest <= size) {
    // A small file's rest is read as its start was: a file of the open-file
    // cache may give its kept bytes, which must not be joined to the disk's.
    got = file.Read(buffer, static_cast<std::size_t>(rest));
    const std::size_t more = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (more > 0 && SendResponseBytes(connection, buffer, more) <= 0) {
      connection.requestsLeft = 1;
      return 1;
    }
    request.bytesSent += static_cast<long long>(more);
    if (more < rest) {
      connection.requestsLeft = 1;
      ReportShortFile(connection, rest - more);
    }
    return 1;
  }
  SendFileExactly(connection, file, first, rest);
  return 1;
}

}  // namespace halbek

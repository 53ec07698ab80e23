#include "content/static_file.h"

#include <cstring>

#include "config/mime_types.h"
#include "content/listing.h"
#include "http/date.h"
#include "http/response.h"
#include "platform/file.h"
#include "platform/format.h"

namespace halbek {
namespace {

constexpr std::size_t kLastModifiedSize = 128;

constexpr char kNotModifiedHead[] =
    "HTTP/1.1 304 Not Modified\r\nServer: %s\r\nDate: %s\r\nConnection: %s\r\n\r\n";
constexpr char kFileHead[] =
    "HTTP/1.1 %s\r\nServer: %s\r\nDate: %s\r\nContent-type: %s\r\nContent-Length: %lld\r\n"
    "Last-Modified: %s\r\nConnection: %s\r\n\r\n";

}  // namespace

int SendStaticFile(Connection& connection, MappedPath& mappedPath) {
  Request& request = connection.request;
  File file;
  // Any path that cannot be opened (a directory, a missing index file) may be
  // answered with its directory's listing.
  if (file.OpenRead(mappedPath.data()) != 0) {
    if ((request.accessFlags & ACCESS_LIST) == 0) {
      request.status = 404;
      return -1;
    }
    SendDirectoryListing(connection, mappedPath);
    request.status = 200;
    return 1;
  }

  // The attributes seen at the open give the size here and the time below.
  FileAttributes attributes;
  if (!file.GetAttributes(attributes)) {
    request.status = 404;
    return -1;
  }
  char dateText[kDateTextSize];
  FormatHttpDate(dateText);
  char lastModified[kLastModifiedSize] = {};
  FormatFileTime(file, lastModified);
  const char* connectionText = ApplyKeepAliveRule(connection);

  char buffer[kTransferBufferSize];
  // The validator is the Last-Modified text itself: no date is parsed.
  if (request.ifModifiedSince != nullptr && lastModified[0] != '\0' &&
      std::strcmp(request.ifModifiedSince, lastModified) == 0) {
    const int length =
        FormatText(buffer, sizeof buffer, kNotModifiedHead, kServerName, dateText, connectionText);
    if (connection.socket.SendAll(buffer, length) > 0) request.status = 304;
    return 1;
  }

  char contentType[kContentTypeSize];
  GetMineType(mappedPath.data(), contentType);

  std::size_t offset = 0;
  // A request without a version gets the bytes alone, HEAD included.
  if (VersionMajor(request.version) != 0) {
    offset = FormatText(buffer, sizeof buffer, kFileHead, "200 OK", kServerName, dateText,
                        contentType, static_cast<long long>(attributes.size), lastModified,
                        connectionText);
    if (request.method == kMethodHead) {
      connection.socket.SendAll(buffer, offset);
      request.status = 200;
      return 1;
    }
  }
  const int result = SendFileBody(file, buffer, sizeof buffer, offset, connection);
  request.status = result == -1 ? 404 : 200;
  return result;
}

}  // namespace halbek

#include "content/static_file.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "config/mime_types.h"
#include "content/access_file.h"
#include "content/byte_range.h"
#include "content/conditional.h"
#include "content/listing.h"
#include "content/precompressed.h"
#include "http/date.h"
#include "http/response.h"
#include "http/send.h"
#include "platform/file.h"
#include "platform/format.h"

namespace halbek {
namespace {

constexpr std::size_t kLastModifiedSize = 128;

// The fourth text is the Vary line of a file with precompressed siblings.
constexpr char kNotModifiedHead[] =
    "HTTP/1.1 304 Not Modified\r\nServer: %s\r\nDate: %s\r\nETag: %s\r\n%sConnection: %s\r\n\r\n";
constexpr char kVaryField[] = "Vary: Accept-Encoding\r\n";
// "Content-Encoding: gzip\r\n" and the Vary line.
constexpr std::size_t kCodingFieldsSize = 64;

// The head of a file response, "HTTP/1.1 %s\r\nServer: %s\r\nDate: %s\r\n
// Content-type: %s\r\nContent-Length: %lld\r\nLast-Modified: %s\r\n
// ETag: %s\r\nConnection: %s\r\n\r\n" (with AcceptRanges on, "Accept-Ranges: bytes\r\n"
// before the Connection line, and before it the Content-Encoding and Vary
// lines of a precompressed sibling), put together piece by piece: it is on every
// response. Its parts are bounded (content type and dates under 128 bytes), so
// it never comes near the formatter's 1023 characters, nor the buffer's size.
class FileHead {
 public:
  explicit FileHead(char* buffer) : start_(buffer), out_(buffer) {}
  FileHead& operator<<(std::string_view text) {
    std::memcpy(out_, text.data(), text.size());
    out_ += text.size();
    return *this;
  }
  FileHead& operator<<(long long number) {
    out_ = std::to_chars(out_, out_ + 24, number).ptr;
    return *this;
  }
  std::size_t size() const { return static_cast<std::size_t>(out_ - start_); }

 private:
  char* start_;
  char* out_;
};
constexpr std::size_t kFileHeadMostBytes =
    200 + kContentTypeSize + kFieldSize + 16 + 2 * kLastModifiedSize + kEntityTagSize + kCodingFieldsSize;
static_assert(kFileHeadMostBytes <= kMaxFormattedText && kFileHeadMostBytes < kTransferBufferSize);

// With AcceptRanges on: the partial answer and the refusal of a range that
// starts past the end.
constexpr char kPartialHead[] =
    "HTTP/1.1 206 Partial Content\r\nServer: %s\r\nDate: %s\r\nContent-type: %s\r\n"
    "Content-Length: %llu\r\nContent-Range: bytes %llu-%llu/%llu\r\nLast-Modified: %s\r\n"
    "ETag: %s\r\nAccept-Ranges: bytes\r\n%sConnection: %s\r\n\r\n";
constexpr char kUnsatisfiableHead[] =
    "HTTP/1.1 416 Range Not Satisfiable\r\nServer: %s\r\nDate: %s\r\n"
    "Content-Range: bytes */%llu\r\nContent-Length: 0\r\n%sConnection: %s\r\n\r\n";

// A content type with the charset DefaultCharset adds to it.
constexpr std::size_t kFullContentTypeSize = kContentTypeSize + kFieldSize + 16;

void ContentTypeOf(const char* path, char* contentType) {
  GetMineType(path, contentType);
  const std::string_view charset = CharsetFor(contentType);
  if (!charset.empty()) {
    const std::size_t length = std::strlen(contentType);
    FormatText(contentType + length, kFullContentTypeSize - length, "; charset=%.*s",
               static_cast<int>(charset.size()), charset.data());
  }
}

// The texts every head of a file response carries.
struct HeadTexts {
  const char* date;
  const char* contentType;
  const char* lastModified;
  const char* entityTag;
  const char* codingFields;  // Content-Encoding and Vary of a precompressed sibling, or ""
  const char* vary;          // the Vary line alone, or ""
  const char* connection;
};

// What a ranged request gets: the whole file unless a well-formed single
// range came on a GET (no other method has ranges: a HEAD describes the
// whole file), and any If-Range names the file's tag or its date.
RangeAnswer ChooseRange(const Request& request, const FileAttributes& attributes,
                        std::string_view tag, ByteRange& range) {
  if (request.range == nullptr || request.method != kMethodGet) return RangeAnswer::kWhole;
  if (!IfRangeHolds(request.ifRange, attributes, tag)) return RangeAnswer::kWhole;
  return ParseByteRange(request.range, attributes.size, range);
}

// Sends the 206 head from buffer and then the range straight from the file
// (the head alone for HEAD). Always 1: the head is out before any byte of the
// file is read, so a failure can only cut the transfer short.
int SendFilePart(Connection& connection, File& file, const ByteRange& range, std::uint64_t size,
                 const HeadTexts& texts, char* buffer, std::size_t bufferSize) {
  Request& request = connection.request;
  request.status = 206;
  const int length = FormatText(
      buffer, bufferSize, kPartialHead, kServerName, texts.date, texts.contentType,
      static_cast<unsigned long long>(range.count), static_cast<unsigned long long>(range.first),
      static_cast<unsigned long long>(range.first + range.count - 1),
      static_cast<unsigned long long>(size), texts.lastModified, texts.entityTag, texts.codingFields,
      texts.connection);
  const bool body = request.method != kMethodHead;
  if (SendResponseBytes(connection, buffer, static_cast<std::size_t>(length), body) <= 0 || !body) {
    return 1;
  }
  SendFileExactly(connection, file, range.first, range.count);
  return 1;
}

int RefuseRange(Connection& connection, std::uint64_t size, const HeadTexts& texts, char* buffer,
                std::size_t bufferSize) {
  const int length = FormatText(buffer, bufferSize, kUnsatisfiableHead, kServerName, texts.date,
                                static_cast<unsigned long long>(size), texts.vary, texts.connection);
  SendResponseBytes(connection, buffer, static_cast<std::size_t>(length));
  connection.request.status = 416;
  return 1;
}

}  // namespace

int SendStaticFile(Connection& connection, MappedPath& mappedPath, File* opened) {
  Request& request = connection.request;
  File file;
  if (opened != nullptr && opened->IsOpen()) file = std::move(*opened);
  // Any path that cannot be opened (a directory, a missing index file) may be
  // answered with its directory's listing.
  if (!file.IsOpen() && file.OpenRead(mappedPath.data()) != 0) {
    request.accessFlags = ReadAccessFile(mappedPath.data());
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
  // A precompressed sibling the client takes is sent in the file's place.
  File sibling;
  FileAttributes siblingAttributes;
  const Precompressed precompressed =
      FindPrecompressed(request, mappedPath.data(), attributes, sibling, siblingAttributes);
  char codingFields[kCodingFieldsSize] = "";
  if (!precompressed.coding.empty()) {
    file = std::move(sibling);
    attributes = siblingAttributes;
    FormatText(codingFields, sizeof codingFields, "Content-Encoding: %.*s\r\n",
               static_cast<int>(precompressed.coding.size()), precompressed.coding.data());
  }
  const char* vary = precompressed.hasSibling ? kVaryField : "";
  std::strcat(codingFields, vary);

  char dateText[kDateTextSize];
  FormatHttpDate(dateText);
  char lastModified[kLastModifiedSize] = {};
  // A file changed in the future (by the server's clock) was changed now.
  if (attributes.lastWriteTime > SecondsNow()) {
    std::memcpy(lastModified, dateText, kDateTextSize);
  } else {
    FormatFileTime(file, lastModified);
  }
  char entityTag[kEntityTagSize];
  FormatEntityTag(attributes, entityTag);
  const char* connectionText = ApplyKeepAliveRule(connection);

  char buffer[kTransferBufferSize];
  if (IsNotModified(request, attributes, entityTag)) {
    const int length = FormatText(buffer, sizeof buffer, kNotModifiedHead, kServerName, dateText,
                                  entityTag, vary, connectionText);
    if (SendResponseBytes(connection, buffer, length) > 0) request.status = 304;
    return 1;
  }

  char contentType[kFullContentTypeSize];
  ContentTypeOf(mappedPath.data(), contentType);

  std::size_t offset = 0;
  // A request without a version gets the bytes alone, HEAD included.
  if (VersionMajor(request.version) != 0) {
    // Only regular files can be read from an offset.
    const bool ranges = Config().acceptRanges && !attributes.system;
    if (ranges) {
      const HeadTexts texts{dateText, contentType, lastModified, entityTag, codingFields, vary, connectionText};
      ByteRange range;
      switch (ChooseRange(request, attributes, entityTag, range)) {
        case RangeAnswer::kPartial:
          return SendFilePart(connection, file, range, attributes.size, texts, buffer, sizeof buffer);
        case RangeAnswer::kUnsatisfiable:
          return RefuseRange(connection, attributes.size, texts, buffer, sizeof buffer);
        case RangeAnswer::kWhole: break;
      }
    }
    FileHead head(buffer);
    head << "HTTP/1.1 200 OK\r\nServer: " << kServerName << "\r\nDate: " << dateText
         << "\r\nContent-type: " << contentType << "\r\nContent-Length: "
         << static_cast<long long>(attributes.size) << "\r\nLast-Modified: " << lastModified
         << "\r\nETag: " << entityTag << (ranges ? "\r\nAccept-Ranges: bytes\r\n" : "\r\n")
         << codingFields << "Connection: " << connectionText << "\r\n\r\n";
    offset = head.size();
    if (request.method == kMethodHead) {
      SendResponseBytes(connection, buffer, offset);
      request.status = 200;
      return 1;
    }
  }
  const int result = SendFileBody(file, attributes.size, buffer, sizeof buffer, offset, connection);
  request.status = result == -1 ? 404 : 200;
  return result;
}

}  // namespace halbek

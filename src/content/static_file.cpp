#include "content/static_file.h"

#include <cstring>
#include <string_view>

#include "config/mime_types.h"
#include "content/access_file.h"
#include "content/byte_range.h"
#include "content/compress_cache.h"
#include "content/conditional.h"
#include "content/listing.h"
#include "content/precompressed.h"
#include "http/compress_answer.h"
#include "http/date.h"
#include "http/http1_writer.h"
#include "http/response_model.h"
#include "http/response.h"
#include "http/send.h"
#include "platform/file.h"
#include "platform/format.h"

namespace halbek {
namespace {

constexpr std::size_t kLastModifiedSize = 128;
constexpr std::string_view kVaryValue = kVaryAcceptEncoding;
// "bytes 1-2/3" with the largest numbers.
constexpr std::size_t kContentRangeSize = 80;

// A content type with the charset DefaultCharset adds to it.
constexpr std::size_t kFullContentTypeSize = kContentTypeSize + kFieldSize + 16;
// On an HTTP/2 stream a file compressed as it goes waits whole in memory for
// its session to frame it: past this size it is sent compressed only from a
// copy in the cache.
constexpr std::uint64_t kMostStreamCodedFile = 1024 * 1024;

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
  std::string_view coding;  // the Content-Encoding of a precompressed sibling, or empty
  bool vary;                // the answer varies with Accept-Encoding
};

void AddCodingFields(Response& response, const HeadTexts& texts) {
  if (!texts.coding.empty()) response.Add("Content-Encoding", texts.coding);
  if (texts.vary) response.Add("Vary", kVaryValue);
}

// What a ranged request gets: the whole file unless a well-formed single
// range came on a GET (no other method has ranges: a HEAD describes the
// whole file), and any If-Range names the file's tag or its date.
RangeAnswer ChooseRange(const Request& request, const FileAttributes& attributes,
                        std::string_view tag, ByteRange& range) {
  if (request.range == nullptr || request.method != kMethodGet) return RangeAnswer::kWhole;
  if (!IfRangeHolds(request.ifRange, attributes, tag)) return RangeAnswer::kWhole;
  return ParseByteRange(request.range, attributes.size, range);
}

// The 206 head and then the range straight from the file (the head alone
// for HEAD). 1, or -1 with status 404 when the file could not be read at all.
int SendFilePart(Connection& connection, File& file, const ByteRange& range, std::uint64_t size,
                 const HeadTexts& texts) {
  Request& request = connection.request;
  char contentRange[kContentRangeSize];
  const int rangeLength = FormatText(contentRange, sizeof contentRange, "bytes %llu-%llu/%llu",
                                     static_cast<unsigned long long>(range.first),
                                     static_cast<unsigned long long>(range.first + range.count - 1),
                                     static_cast<unsigned long long>(size));
  ResponseFields fields;
  Response response(fields);
  response.code = 206;
  response.reason = "Partial Content";
  response.body = BodySource::FileRange(file, range.first, range.count);
  response.Add("Server", kServerName);
  response.Add("Date", texts.date);
  response.Add("Content-type", texts.contentType);
  response.Add("Content-Length", {}, FieldRole::kContentLength);
  response.Add("Content-Range", {contentRange, static_cast<std::size_t>(rangeLength)});
  response.Add("Last-Modified", texts.lastModified);
  response.Add("ETag", texts.entityTag);
  response.Add("Accept-Ranges", "bytes");
  AddCodingFields(response, texts);
  response.Add("Connection", {}, FieldRole::kConnection);
  if (SendHttp1Response(connection, response) == Http1Sent::kNothing) {
    request.status = 404;
    return -1;
  }
  request.status = 206;
  return 1;
}

int RefuseRange(Connection& connection, std::uint64_t size, const HeadTexts& texts) {
  char contentRange[kContentRangeSize];
  const int rangeLength =
      FormatText(contentRange, sizeof contentRange, "bytes */%llu", static_cast<unsigned long long>(size));
  ResponseFields fields;
  Response response(fields);
  response.code = 416;
  response.reason = "Range Not Satisfiable";
  response.Add("Server", kServerName);
  response.Add("Date", texts.date);
  response.Add("Content-Range", {contentRange, static_cast<std::size_t>(rangeLength)});
  response.Add("Content-Length", {}, FieldRole::kContentLength);
  if (texts.vary) response.Add("Vary", kVaryValue);
  response.Add("Connection", {}, FieldRole::kConnection);
  SendHttp1Response(connection, response);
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
  if (!precompressed.coding.empty()) {
    file = std::move(sibling);
    attributes = siblingAttributes;
  }

  char contentType[kFullContentTypeSize];
  ContentTypeOf(mappedPath.data(), contentType);
  // Ranges come only from regular files; a request without a version gets
  // the bytes alone, HEAD included.
  const bool ranges = Config().acceptRanges && !attributes.system && VersionMajor(request.version) != 0;
  const bool rangeAsked = ranges && request.range != nullptr && request.method == kMethodGet;
  // A precompressed sibling the client takes wins over compression here.
  CompressChoice choice;
  if (precompressed.coding.empty() && !attributes.system) {
    choice = ChooseCompression(connection, contentType, static_cast<std::int64_t>(attributes.size));
    if (choice.varies && (ReadAccessFile(mappedPath.data()) & ACCESS_NOCOMPRESS) != 0) choice = {};
  }
  // How a compressed answer is made: from a copy of the cache, else
  // compressed as it goes out. A range needs a copy made already: without
  // one it comes from the file itself.
  CompressCache* const cache = choice.coding != ContentCoding::Identity ? SharedCompressCache() : nullptr;
  File copy;
  bool copyFound = false;
  const bool largeOnStream = connection.exchange != nullptr && attributes.size > kMostStreamCodedFile;
  if (choice.coding != ContentCoding::Identity && (rangeAsked || largeOnStream)) {
    copyFound = cache != nullptr && cache->Find(attributes, choice.coding, copy);
    if (!copyFound && !rangeAsked && cache != nullptr && cache->MayKeep(attributes.size)) {
      // The copy is made now, before its tag is told: without one the file goes as it is.
      const CompressCache::Result made = cache->Acquire(mappedPath.data(), file, attributes, choice.coding, copy);
      copyFound = made == CompressCache::Result::Found || made == CompressCache::Result::Made;
    }
    if (!copyFound) choice.coding = ContentCoding::Identity;
  }
  const bool coded = choice.coding != ContentCoding::Identity;

  char dateText[kDateTextSize];
  FormatHttpDate(dateText);
  char lastModified[kLastModifiedSize] = {};
  // A file changed in the future (by the server's clock) was changed now.
  if (attributes.lastWriteTime > SecondsNow()) {
    std::memcpy(lastModified, dateText, kDateTextSize);
  } else {
    FormatFileTime(file, lastModified);
  }
  char fileTag[kEntityTagSize];
  const std::size_t fileTagLength = FormatEntityTag(attributes, fileTag);
  // Each coding has a tag of its own: the copy's bytes are not the file's.
  char entityTag[kCodedEntityTagSize];
  FormatCodedEntityTag({fileTag, fileTagLength}, choice.coding, entityTag);
  const bool vary = precompressed.hasSibling || choice.varies;

  ResponseFields fields;
  Response response(fields);
  response.Add("Server", kServerName);
  response.Add("Date", dateText);
  if (IsNotModified(request, attributes, entityTag)) {
    response.code = 304;
    response.reason = "Not Modified";
    response.headWithoutVersion = true;
    response.Add("ETag", entityTag);
    if (vary) response.Add("Vary", kVaryValue);
    response.Add("Connection", {}, FieldRole::kConnection);
    if (SendHttp1Response(connection, response) == Http1Sent::kDone) request.status = 304;
    return 1;
  }

  if (coded && !copyFound && cache != nullptr && cache->MayKeep(attributes.size)) {
    // The first answer makes the copy whole and then sends it, as every later
    // one does: a length, ranges and the same bytes for all.
    const CompressCache::Result made = cache->Acquire(mappedPath.data(), file, attributes, choice.coding, copy);
    copyFound = made == CompressCache::Result::Found || made == CompressCache::Result::Made;
  }
  const std::string_view coding = coded ? CodingName(choice.coding) : precompressed.coding;
  const HeadTexts texts{dateText, contentType, lastModified, entityTag, coding, vary};
  if (coded && !copyFound) {
    // No copy (none kept, too large for the cache, or being made by another
    // worker): compressed as it goes, with no length to announce.
    response.body = BodySource::Produced(BodyKind::kStream, -1);
    response.Add("Content-type", contentType);
    response.Add("Transfer-Encoding", "chunked", FieldRole::kChunked);
    response.Add("Last-Modified", lastModified);
    response.Add("ETag", entityTag);
    AddCodingFields(response, texts);
    response.Add("Connection", {}, FieldRole::kConnection);
    switch (SendCodedFile(connection, response, file, attributes.size, choice.coding)) {
      case Http1Sent::kNothing: request.status = 404; return -1;
      case Http1Sent::kDone: request.status = 200; return 1;
      case Http1Sent::kFailed: return 1;
    }
  }
  if (copyFound) {
    // The copy is sent in the file's place; its dates and tag are the file's.
    FileAttributes copyAttributes;
    if (!copy.GetAttributes(copyAttributes)) {
      request.status = 404;
      return -1;
    }
    file = std::move(copy);
    attributes.size = copyAttributes.size;
  }

  if (ranges) {
    ByteRange range;
    switch (ChooseRange(request, attributes, entityTag, range)) {
      case RangeAnswer::kPartial: return SendFilePart(connection, file, range, attributes.size, texts);
      case RangeAnswer::kUnsatisfiable: return RefuseRange(connection, attributes.size, texts);
      case RangeAnswer::kWhole: break;
    }
  }
  response.body = BodySource::FileRange(file, 0, attributes.size);
  response.Add("Content-type", contentType);
  response.Add("Content-Length", {}, FieldRole::kContentLength);
  response.Add("Last-Modified", lastModified);
  response.Add("ETag", entityTag);
  if (ranges) response.Add("Accept-Ranges", "bytes");
  AddCodingFields(response, texts);
  response.Add("Connection", {}, FieldRole::kConnection);
  if (SendHttp1Response(connection, response) == Http1Sent::kNothing) {
    request.status = 404;
    return -1;
  }
  request.status = 200;
  return 1;
}

}  // namespace halbek

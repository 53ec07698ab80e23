// Arbitrary head text through the request parser, then through the code that
// reads what it produced: the access log line and the CGI environment.
// Input: the head text; bytes after its first NUL are the body that came with it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "content/cgi.h"
#include "http/parse.h"
#include "http/receive.h"
#include "http/response.h"
#include "runtime/access_log.h"
#include "require.h"

namespace {

using namespace halbek;

// The end position counts as inside. That is where a std::string keeps its terminator, so an empty
// field may point there.
bool PointsInto(const char* field, const std::string& text) {
  return field >= text.data() && field <= text.data() + text.size();
}

void CheckField(const char* field, std::size_t limit, const std::string& head, const char* what) {
  // A null field stands for an absent header and is accepted as it is.
  if (field == nullptr) return;
  Require(PointsInto(field, head), what);
  Require(std::strlen(field) <= limit, what);
}

void CheckParsed(const Connection& connection, const std::string& head) {
  const Request& request = connection.request;
  Require(request.methodName != nullptr && PointsInto(request.methodName, head), "methodName");
  Require(std::strlen(request.methodName) <= kMaxMethodLength, "method length");
  const std::string_view method(request.methodName);
  // The comparison is case-sensitive, so a method of "get" must come out as kMethodOther.
  const int code = method == "GET" ? kMethodGet : method == "HEAD" ? kMethodHead
                   : method == "POST" ? kMethodPost : kMethodOther;
  Require(request.method == code, "method code");
  Require(request.rawUri != nullptr && PointsInto(request.rawUri, head), "rawUri");
  Require(request.hasUri && !connection.uri.empty(), "uri copy");
  Require(connection.uri.size() <= kMaxRequestTarget, "uri length");
  // The decoded path: an encoded separator or NUL never gets through.
  const std::string_view raw(request.rawUri);
  Require(connection.uri.find('\0') == std::string::npos, "NUL in uri");
  // The raw and decoded targets must hold the same number of slashes. For example, "/a%2Fb" has
  // one raw slash, so decoding %2F into '/' would give two and fail.
  if (raw.starts_with('/')) {
    Require(std::count(raw.begin(), raw.end(), '/') ==
                std::count(connection.uri.begin(), connection.uri.end(), '/'),
            "separator decoded");
  }
  // Every raw target byte must be above space and not DEL.
  for (char c : raw) {
    Require(static_cast<unsigned char>(c) > ' ' && c != 0x7F, "target character");
  }
  CheckField(request.queryString, kMaxQueryString, head, "queryString");
  if (request.protocol == nullptr) {
    Require(request.version == 0, "version without protocol");
  } else {
    CheckField(request.protocol, kMaxProtocolLength, head, "protocol");
    Require(std::strncmp(request.protocol, "HTTP/", 5) == 0, "protocol form");
    // After "HTTP/" only digits and dots may follow: "HTTP/1.1" passes, "HTTP/1.1x" fails.
    Require(std::strspn(request.protocol + 5, "0123456789.") == std::strlen(request.protocol + 5),
            "protocol characters");
    Require(VersionMajor(request.version) <= 1, "major version above 1");
  }
  // A version above 1.0 must have a host, whether from a Host line or from an absolute-form
  // target.
  if (IsVersionAbove10(request.version)) Require(request.host != nullptr, "HTTP/1.1 without Host");
  if (request.host != nullptr) {
    Require(std::strspn(request.host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.[]:") ==
                std::strlen(request.host),
            "host characters");
  }
  // Chunked alone is the one coding taken, on HTTP/1.1 without a length.
  Require(request.chunked == (request.transferEncoding != nullptr), "transfer coding taken");
  if (request.chunked) {
    // Chunked is kept only on a version above 1.0 with no Content-Length and contentLength 0. With
    // no comma allowed, a list such as "gzip, chunked" is never taken.
    Require(IsVersionAbove10(request.version) && !request.hasContentLength && request.contentLength == 0,
            "chunked body with a length or an old version");
    Require(std::strchr(request.transferEncoding, ',') == nullptr, "chunked after another coding");
  }
  // Each optional header has its own length limit.
  CheckField(request.accept, 256, head, "accept");
  CheckField(request.acceptLanguage, 128, head, "acceptLanguage");
  CheckField(request.acceptEncoding, 256, head, "acceptEncoding");
  CheckField(request.userAgent, 256, head, "userAgent");
  CheckField(request.referer, 2048, head, "referer");
  // An absolute-form target's host stands in for the Host line.
  if (!connection.targetHost.empty()) {
    // Here the host points at connection.targetHost rather than into head, so PointsInto would
    // fail. It is checked by identity instead, with the same 127 limit.
    Require(request.host == connection.targetHost.c_str(), "host of an absolute-form target");
    Require(connection.targetHost.size() <= 127, "host length");
  } else {
    CheckField(request.host, 127, head, "host");
  }
  CheckField(request.cookie, 4098, head, "cookie");
  CheckField(request.ifModifiedSince, 128, head, "ifModifiedSince");
  CheckField(request.authorization, 128, head, "authorization");
  CheckField(request.contentType, 128, head, "contentType");
  if (request.connectionHeader != nullptr) {
    Require(PointsInto(request.connectionHeader, head), "connectionHeader");
    const std::string_view token(request.connectionHeader);
    // Only two token lengths are kept, 5 or 10 characters.
    Require(token.size() == 5 || token.size() == 10, "connection token");
  }
  // The upper bound is 10^18.
  Require(request.contentLength >= 0 && request.contentLength < 1000000000000000000LL,
          "contentLength range");
  // A chunked body's length is known only once it is decoded: a POST keeps
  // every byte that came with the head for the decoder.
  Require(request.chunked || request.bodyReceived <= request.contentLength, "bodyReceived above contentLength");
  // The body string and bodyReceived must agree byte for byte in count.
  Require(static_cast<long long>(connection.body.size()) == request.bodyReceived, "body size");
}

void CheckLogLine(const Connection& connection) {
  // One byte beyond kMaxLogLine leaves room for the check that strlen matches the returned length.
  auto line = std::make_unique<char[]>(kMaxLogLine + 1);
  CalendarTime time;
  // Only year, month and day are set; the other fields keep what CalendarTime's own construction
  // gives them.
  time.year = 2024;
  time.month = 5;
  time.day = 7;
  const std::size_t length = FormatAccessLogLine(connection, time, line.get());
  Require(length <= kMaxLogLine && std::strlen(line.get()) == length, "log line length");
  Require(length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n', "log line end");
  // The loop stops two bytes short, so the closing CR LF is exempt from the control-byte check.
  for (std::size_t i = 0; i + 2 < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    Require(c >= 0x20 && c != 0x7F, "control byte in log line");
  }
}

void CheckEnvironment(const Connection& connection) {
  auto block = std::make_unique<char[]>(kCgiEnvironmentSize);
  auto directory = std::make_unique<char[]>(kCgiWorkingDirectorySize);
  // Zeroing both buffers first means any tail the builder leaves unwritten reads as NUL.
  std::memset(block.get(), 0, kCgiEnvironmentSize);
  std::memset(directory.get(), 0, kCgiWorkingDirectorySize);
  BuildCgiEnvironment(block.get(), connection, directory.get(), "/srv/site/cgi-bin/run.cgi");
  // Entries end with NUL and an empty entry ends the block, inside its size.
  std::size_t at = 0;
  // For a block "A=1\0B=2\0\0": at goes 0 to 4 to 8, and block[8] is NUL, which ends the walk.
  // Requiring at below the size keeps the next block[at] read inside the buffer.
  while (block[at] != '\0') {
    const void* end = std::memchr(block.get() + at, '\0', kCgiEnvironmentSize - at);
    Require(end != nullptr, "environment entry unterminated");
    at = static_cast<std::size_t>(static_cast<const char*>(end) - block.get()) + 1;
    Require(at < kCgiEnvironmentSize, "environment block unterminated");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(bytes, '\0', size);
  // For "GET / HTTP/1.0\r\n\r\n\0xyz" the head is 18 bytes and "xyz" is the body. A NUL that is
  // the last byte gives no body.
  const std::size_t headSize =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : size;
  std::string head(bytes, headSize);
  // ParseRequest gets a writable pointer into head. The copy is used to check that its size stays
  // the same.
  const std::string original = head;

  Connection connection;
  connection.requestsLeft = 100;
  connection.remoteAddress = "127.0.0.1";
  if (nul != nullptr && headSize + 1 < size) {
    connection.body.assign(bytes + headSize + 1, size - headSize - 1);
    connection.request.bodyReceived = static_cast<long long>(connection.body.size());
    connection.request.hasBody = true;
  }
  // The body byte count before parsing is kept to account for every byte afterwards.
  const long long bodyBefore = connection.request.bodyReceived;

  const int result = ParseRequest(head.data(), connection);
  Require(head.size() == original.size(), "head size changed");
  // A refusal must return -1, set one of the statuses 400, 500 or 501, and leave requestsLeft at
  // 1. It must also have a version or a target, so the answer can be shaped.
  if (result != 1) {
    Require(result == -1, "result");
    const int status = connection.request.status;
    Require(status == 400 || status == 500 || status == 501, "failure status");
    Require(connection.requestsLeft == 1, "a refusal keeps the connection");
    Require(connection.request.version != 0 || connection.request.hasUri, "refused line answered without head");
    return 0;
  }
  Require(connection.request.status == 0, "status set on success");
  CheckParsed(connection, head);
  // Every byte that came with the head is the body, the start of the next
  // request, or dropped as an untaken body.
  const Request& request = connection.request;
  // For POST, the carried bytes are split between body and pending with none lost. For example, 10
  // bytes with Content-Length 4 can give a bodyReceived of 4 and 6 pending.
  if (request.method == kMethodPost) {
    Require(request.bodyReceived + static_cast<long long>(connection.pending.size()) == bodyBefore,
            "bytes lost after the head");
  } else {
    // Any other method drops a carried body, and skipBytes stays within 0 to kMaxDiscardedBody.
    Require(request.bodyReceived == 0 && !request.hasBody, "untaken body kept");
    Require(connection.skipBytes >= 0 && connection.skipBytes <= kMaxDiscardedBody, "skip range");
  }
  // The keep-alive rule runs first, so the log line and the environment see the connection as it
  // leaves the connection.
  ApplyKeepAliveRule(connection);
  CheckLogLine(connection);
  CheckEnvironment(connection);
  return 0;
}

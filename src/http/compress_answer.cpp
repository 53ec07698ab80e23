/*
 * Decides whether an answer is compressed and in which coding, and sends bodies through a
 * compressor. CodedBody lets the Compressor append coded bytes to out_ behind room kept free at
 * its front. On a full piece, a flush or the end, it writes the chunk size line into that room and
 * sends the head and the piece together. SendCodedFile reads the file first, then sends the head
 * and feeds the file through a CodedBody.
 */
#include "http/compress_answer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "config/ascii.h"
#include "config/compress_settings.h"
#include "config/config.h"
#include "http/exchange.h"
#include "http/response.h"
#include "http/send.h"
#include "platform/format.h"

namespace halbek {
namespace {

// Before the gathered bytes: room for a chunk's size line, 16 hexadecimal
// digits and CR LF at most.
constexpr std::size_t kSizeLineRoom = 18;
// The zero-size chunk and the CR LF ending an empty trailer, sent after the last data chunk's own
// CR LF.
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// A file is read and compressed in the pieces the compressed-file cache takes.
constexpr std::size_t kFilePieceSize = kCompressFilePiece;

// The Host value without its ":port" suffix ("[::1]:80" keeps "[::1]").
std::string_view HostWithoutPort(std::string_view host) {
  // For a bracketed address the colon search starts at the ']', so colons inside the brackets are
  // passed over: "[::1]:80" finds ']' at 4 and ':' at 5, giving "[::1]". Without ']' the whole
  // value is kept, and a value without a colon also comes back whole.
  const std::size_t from = host.starts_with('[') ? host.find(']') : 0;
  if (from == std::string_view::npos) return host;
  return host.substr(0, host.find(':', from));
}

}  // namespace

const VirtualHost* RequestVirtualHost(const Connection& connection) {
  if (connection.server == nullptr || connection.server->virtualHosts.empty()) return nullptr;
  const auto& hosts = connection.server->virtualHosts;
  const char* host = connection.request.host;
  if (host == nullptr) return &hosts.front();
  // The first pass compares the value as sent, port and case included; only the second pass sets
  // case and port aside.
  for (const VirtualHost& candidate : hosts) {
    if (candidate.hostName == host) return &candidate;
  }
  const std::string_view name = HostWithoutPort(host);
  for (const VirtualHost& candidate : hosts) {
    if (EqualsIgnoreCase(candidate.hostName, name)) return &candidate;
  }
  return &hosts.front();
}

CompressChoice ChooseCompression(const Connection& connection, std::string_view contentType, std::int64_t size) {
  CompressChoice choice;
  const ServerConfig& config = Config();
  const Request& request = connection.request;
  // varies is set only after all of these checks pass, so an answer that could never be compressed
  // carries no Vary field. A size of -1 passes the size check: with a minimum of 1024, a 500-byte
  // answer stays identity, while an unknown size goes on to the next check.
  if (VersionMajor(request.version) == 0) return choice;
  if (size >= 0 && static_cast<std::uint64_t>(size) < config.compressMinSize) return choice;
  if (!IsCompressibleType(config.compressTypes, contentType)) return choice;
  if (!CompressEnabled(config, connection.server, RequestVirtualHost(connection))) return choice;
  choice.varies = true;
  // Without Accept-Encoding the answer still varies, but it stays identity.
  if (request.acceptEncoding == nullptr) return choice;
  AcceptEncoding accept;
  accept.Add(request.acceptEncoding);
  choice.coding = ChooseCoding(accept, kAllCompressedCodings).coding;
  return choice;
}

// out_ starts as kSizeLineRoom placeholder bytes, and the compressor appends its output after
// them.
CodedBody::CodedBody(Connection& connection, Compressor& compressor, Http1Framing framing)
    : connection_(connection), compressor_(compressor), framing_(framing), out_(kSizeLineRoom, '\0') {}

bool CodedBody::Begin(std::uint64_t sizeHint) {
  failed_ = compressor_.Begin(sizeHint) != 0;
  return !failed_;
}

bool CodedBody::Write(std::string_view input, CompressFlush flush) {
  if (failed_) return false;
  if (compressor_.Write(input, flush, out_) != 0) {
    failed_ = true;
    return false;
  }
  // With None, coded bytes wait until at least kCodedPieceSize of them have gathered past the
  // room. Flush and Finish always emit, even with nothing gathered.
  if (flush == CompressFlush::None && out_.size() - kSizeLineRoom < kCodedPieceSize) return true;
  return Emit(flush == CompressFlush::Finish);
}

// The size line is right-aligned in the room, so line, data and the trailing CR LF go out as one
// piece without moving the data. For example, 16384 gathered bytes give "4000\r\n", 6 bytes, so
// start is 12. Without chunked framing the data goes out from offset 18 as it is.
bool CodedBody::Emit(bool last) {
  const std::size_t data = out_.size() - kSizeLineRoom;
  std::size_t start = kSizeLineRoom;
  if (framing_ == Http1Framing::kChunked) {
    if (data > 0) {
      char line[kSizeLineRoom + 1];
      const auto length = static_cast<std::size_t>(
          FormatText(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(data)));
      start = kSizeLineRoom - length;
      std::memcpy(out_.data() + start, line, length);
      out_.append("\r\n");
    }
    if (last) out_.append(kLastChunk);
  }
  std::string_view piece(out_.data() + start, out_.size() - start);
  // The head waits in prefix_ and is joined to the first piece, so both leave in one send;
  // clearing it afterwards keeps it out of later pieces.
  if (!prefix_.empty()) {
    prefix_.append(piece);
    piece = prefix_;
  }
  if (!piece.empty() && SendResponseBytes(connection_, piece.data(), piece.size()) < 0) failed_ = true;
  // bytesSent gains only the coded data, not the size line, the CR LFs or the head.
  if (!failed_) connection_.request.bytesSent += static_cast<long long>(data);
  prefix_.clear();
  // Back to just the room; resize keeps the string's capacity, so later pieces reuse it.
  out_.resize(kSizeLineRoom);
  return !failed_;
}

Http1Sent SendCodedFile(Connection& connection, const Response& response, File& file, std::uint64_t size,
                        ContentCoding coding) {
  Request& request = connection.request;
  // One read buffer per thread, made on first use and kept. If it cannot be made, nothing has been
  // sent yet and kNothing is returned.
  thread_local std::unique_ptr<char[]> piece;
  if (piece == nullptr) piece.reset(new (std::nothrow) char[kFilePieceSize]);
  if (piece == nullptr) return Http1Sent::kNothing;
  // Nothing goes out before the file has given its first bytes.
  const long first = file.ReadAt(piece.get(), kFilePieceSize, 0);
  if (first < 0) return Http1Sent::kNothing;

  const Http1Plan plan = PlanAnswer(connection, response);
  char head[kTransferBufferSize];
  const std::size_t headSize = WriteHttp1Head(response, plan, head, sizeof head);
  if (headSize == kHttp1HeadTooLarge) return Http1Sent::kNothing;  // cannot be: every field is the server's
  if (!plan.body) {
    if (headSize == 0) return Http1Sent::kDone;  // a stream's head went to its exchange
    return SendResponseBytes(connection, head, headSize) <= 0 ? Http1Sent::kFailed : Http1Sent::kDone;
  }
  CodedBody body(connection, Compressor::ForThread(coding), plan.framing);
  bool ok = body.Begin(size);
  body.Prefix({head, headSize});
  long got = first;
  for (std::uint64_t offset = 0; ok;) {
    // An empty file gives first == 0, so the body is only the end of the coded stream, plus the
    // last chunk when chunked.
    if (got <= 0 || offset >= size) {
      ok = body.Finish();
      break;
    }
    // Never more than the file had when its answer began.
    const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(got), size - offset));
    offset += taken;
    ok = body.Write({piece.get(), taken}, CompressFlush::None);
    if (ok) got = file.ReadAt(piece.get(), kFilePieceSize, offset);
  }
  if (ok) return Http1Sent::kDone;
  // The client cannot tell the body's end: the connection ends with it (a
  // stream, with its reset).
  connection.requestsLeft = 1;
  if (connection.exchange != nullptr) connection.exchange->cut = true;
  request.status = 200;
  return Http1Sent::kFailed;
}

}  // namespace halbek

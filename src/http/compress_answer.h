// Compression of answers on the fly: whether one is compressed, in which
// coding, and the writer of a body compressed as it is produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/compress_coding.h"
#include "http/compress_stream.h"
#include "http/connection.h"
#include "http/http1_writer.h"

namespace halbek {

// The virtual host the request's Host names: the one named exactly, else the
// one named without regard to case and port, else the block's first; null
// when the block has none.
const VirtualHost* RequestVirtualHost(const Connection& connection);

// The value of the Vary field of an answer that could be compressed.
inline constexpr std::string_view kVaryAcceptEncoding = "Accept-Encoding";

struct CompressChoice {
  // The answer could be sent compressed: it says so (Vary: Accept-Encoding),
  // the identity one too.
  bool varies = false;
  ContentCoding coding = ContentCoding::Identity;  // what this client gets
};

// For an answer of contentType with size bytes (-1: not known before it is
// made): Compress On for the request's host, a request with a version, a
// type of CompressTypes, and no fewer bytes than CompressMinSize. The coding
// is the client's choice by its Accept-Encoding. A directory's "Options
// nocompress" is the caller's to apply.
CompressChoice ChooseCompression(const Connection& connection, std::string_view contentType, std::int64_t size);

// Compressed output is gathered to this many bytes before it is sent, unless
// the source pauses or ends first.
inline constexpr std::size_t kCodedPieceSize = 16 * 1024;

// A body compressed as it is written, framed for HTTP/1.x: chunked, or as it
// is up to the connection's end (on an HTTP/2 stream, pieces its session
// frames). What goes out is counted in bytesSent (the
// compressed bytes, without the framing).
class CodedBody {
 public:
  // compressor: the answer's own (Compressor::Take) or the thread's, when
  // the whole body is written on this thread.
  CodedBody(Connection& connection, Compressor& compressor, Http1Framing framing);

  // Starts the stream; false when the library fails. (A compressor begun
  // already by its owner needs no second start.)
  bool Begin(std::uint64_t sizeHint);
  // Bytes to send before the first piece of the body, in the same send (the head).
  void Prefix(std::string_view head) { prefix_.assign(head); }
  // Compresses input; with Flush everything so far goes out decodable, with
  // Finish the stream ends (and a chunked body with its last chunk). false
  // when a send or the compressor failed: the connection must end.
  bool Write(std::string_view input, CompressFlush flush);
  bool Finish() { return Write({}, CompressFlush::Finish); }

 private:
  bool Emit(bool last);

  Connection& connection_;
  Compressor& compressor_;
  Http1Framing framing_;
  std::string prefix_;
  // Room for a chunk's size line, then the compressed bytes gathered.
  std::string out_;
  bool failed_ = false;
};

// Sends an answer whose body (size bytes of file, from its start) goes out
// compressed in coding: the head as the response describes it (a produced
// body of unknown length, the Transfer-Encoding field framed by the writer),
// then the file through the compressor. On an HTTP/2 stream the whole coded
// body waits in its exchange: the caller bounds size. The same results as
// SendHttp1Response.
Http1Sent SendCodedFile(Connection& connection, const Response& response, File& file, std::uint64_t size,
                        ContentCoding coding);

}  // namespace halbek

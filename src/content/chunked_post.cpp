/*
 * Decodes a chunked request body into a temporary spool file before a CGI program starts, then
 * copies that spool to the program's standard input. Feed runs the decoder over one piece of input
 * and writes what it decodes. SpoolChunkedBody feeds first the bytes that came with the head, then
 * socket blocks, and maps the outcome to a status through Refuse. FeedSpooledBody expects the
 * spool rewound by SpoolChunkedBody.
 */
#include "content/chunked_post.h"

#include <chrono>
#include <string_view>

#include "content/cgi.h"
#include "http/chunked.h"

namespace halbek {

namespace {

constexpr std::size_t kSpoolBlock = 16 * 1024;

int Refuse(Connection& connection, int status) {
  connection.request.status = status;
  // Leaving one request makes this answer the connection's last, as the header describes.
  connection.requestsLeft = 1;
  return -1;
}

bool WriteWhole(File& file, const char* bytes, std::size_t size) {
  while (size > 0) {
    const long written = file.Write(bytes, size);
    // A zero-byte write is taken as failure too, so the loop cannot spin forever.
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The result of decoding one piece of input into the spool.
enum class Fed { kMore, kEnd, kBad, kTooLong, kNoSpool };

Fed Feed(ChunkedDecoder& decoder, std::string_view& input, File& spool) {
  for (;;) {
    std::string_view data;
    const ChunkedDecoder::Step step = decoder.Next(input, data);
    if (step == ChunkedDecoder::Step::kError) return Fed::kBad;
    // Refused as soon as a chunk announces more than the limit allows.
    if (decoder.decodedBytes() + decoder.bytesLeftInChunk() > kMaxChunkedBody) return Fed::kTooLong;
    if (step == ChunkedDecoder::Step::kMore) return Fed::kMore;
    if (step == ChunkedDecoder::Step::kEnd) return Fed::kEnd;
    if (!WriteWhole(spool, data.data(), data.size())) return Fed::kNoSpool;
  }
}

}  // namespace

int SpoolChunkedBody(Connection& connection, File& spool) {
  using Clock = std::chrono::steady_clock;
  Request& request = connection.request;
  if (spool.OpenTemporary() != 0) return Refuse(connection, 500);
  ChunkedDecoder decoder;
  std::string_view input(connection.body);
  Fed fed = Feed(decoder, input, spool);
  const int timeoutMs = Config().timeout;
  // Only a body that does not already lie whole in the head's bytes needs the continue answer.
  if (fed == Fed::kMore) {
    if (!AnswerExpectContinue(connection)) return Refuse(connection, 400);
    connection.LimitReceiveWait(timeoutMs);  // not the keep-alive wait of a later request
  }
  const auto start = Clock::now();
  long long received = 0;
  char block[kSpoolBlock];
  while (fed == Fed::kMore) {
    const long count = connection.transport.Receive(block, sizeof block);
    if (count <= 0) return Refuse(connection, 400);
    received += count;
    if (timeoutMs > 0 &&
        Clock::now() - start > std::chrono::milliseconds(timeoutMs) * (1 + received / kMinBytesPerTimeout)) {
      return Refuse(connection, 400);
    }
    // Feed advances input, so once it returns kEnd, input holds what follows the body in this
    // block.
    input = std::string_view(block, static_cast<std::size_t>(count));
    fed = Feed(decoder, input, spool);
  }
  switch (fed) {
    case Fed::kBad: return Refuse(connection, 400);
    case Fed::kTooLong: return Refuse(connection, 413);
    case Fed::kNoSpool: return Refuse(connection, 500);
    default: break;
  }
  if (!spool.Rewind()) return Refuse(connection, 500);
  // What follows the body is the start of the next request.
  connection.pending.assign(input);
  connection.body.clear();
  // The decoded length replaces the unknown chunked length for the code that runs the program.
  request.contentLength = static_cast<long long>(decoder.decodedBytes());
  request.bodyReceived = request.contentLength;
  return 1;
}

bool FeedSpooledBody(File& spool, PipeEnd& stdinWrite, int timeoutMs) {
  char block[kSpoolBlock];
  for (;;) {
    const long got = spool.Read(block, sizeof block);
    if (got < 0) return false;
    if (got == 0) return true;
    if (stdinWrite.WriteAll(block, static_cast<std::size_t>(got), timeoutMs) < 0) return false;
  }
}

}  // namespace halbek

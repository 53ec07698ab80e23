/*
 * Wraps the zlib (gzip), brotli and zstd encoders behind one interface. A Compressor's State holds
 * a staging buffer and the library handles, which outlive single streams: Begin resets the zlib
 * and zstd contexts but makes a new brotli encoder each time. The calls go Begin, then any number
 * of Write, the last one with Finish. Write before Begin, after a failed Begin or after Finish
 * returns -1. Compressors come per thread from ForThread, or owned from Take, and Give keeps one
 * spare per coding on the thread.
 */
#include "http/compress_stream.h"

#include <brotli/encode.h>
#include <zlib.h>
// For the size hint, a parameter the library takes but lists apart.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <array>
#include <new>

namespace halbek {
namespace {

// Output is gathered here before it is appended to the caller's text.
constexpr std::size_t kStageSize = 16 * 1024;
// zlib's window for gzip framing: 2^15 bytes, plus 16 for the gzip header.
constexpr int kGzipWindowBits = 15 + 16;
// 8 is zlib's default memory level.
constexpr int kGzipMemoryLevel = 8;
// Brotli's window for inputs of unknown size (2^22 bytes, its default).
constexpr int kBrotliWindowBits = 22;
// zlib counts sizes in 32 bits: larger pieces are given in parts.
constexpr std::size_t kMaxZlibPiece = 1u << 30;

}  // namespace

// The library handles are made in Begin and freed only by the destructor.
struct Compressor::State {
  std::array<unsigned char, kStageSize> stage;
  bool open = false;  // Begin was called and Finish not yet

  // gzip
  z_stream zlib{};
  // Set once deflateInit2 has succeeded: from then on Begin uses deflateReset, and the destructor
  // must call deflateEnd.
  bool zlibReady = false;
  // br: the library has no reset, so each stream takes a new encoder; its
  // big buffers are made on first input either way.
  BrotliEncoderState* brotli = nullptr;
  // zstd
  ZSTD_CCtx* zstd = nullptr;

  // Frees only the handles that were made; a Compressor that never began holds none.
  ~State() {
    if (zlibReady) deflateEnd(&zlib);
    if (brotli != nullptr) BrotliEncoderDestroyInstance(brotli);
    if (zstd != nullptr) ZSTD_freeCCtx(zstd);
  }
};

Compressor::Compressor(ContentCoding coding) : coding_(coding), state_(std::make_unique<State>()) {}

// Defined here, where State is a complete type, as unique_ptr's deleter requires.
Compressor::~Compressor() = default;

// The three are made on a thread's first call and shared by every body that thread writes, so one
// stream must finish before the next Begin on the same compressor. Identity, like any coding other
// than br and zstd, gets the gzip one.
Compressor& Compressor::ForThread(ContentCoding coding) {
  thread_local Compressor gzip(ContentCoding::Gzip);
  thread_local Compressor brotli(ContentCoding::Brotli);
  thread_local Compressor zstd(ContentCoding::Zstd);
  switch (coding) {
    case ContentCoding::Brotli: return brotli;
    case ContentCoding::Zstd: return zstd;
    default: return gzip;
  }
}

namespace {
// One spare per coding per thread: enough for the answer a worker has under
// way, the others wait with their own.
thread_local std::unique_ptr<Compressor> tSpares[4];
}  // namespace

// Moving the spare out leaves its slot empty for Give. Without a spare a new Compressor is made,
// and the result is null when that allocation fails.
std::unique_ptr<Compressor> Compressor::Take(ContentCoding coding) {
  std::unique_ptr<Compressor>& spare = tSpares[static_cast<unsigned>(coding)];
  if (spare != nullptr) return std::move(spare);
  return std::unique_ptr<Compressor>(new (std::nothrow) Compressor(coding));
}

// A compressor is kept only when the slot for its coding is empty; otherwise it is destroyed on
// return.
void Compressor::Give(std::unique_ptr<Compressor> compressor) {
  if (compressor == nullptr) return;
  std::unique_ptr<Compressor>& spare = tSpares[static_cast<unsigned>(compressor->coding())];
  if (spare == nullptr) spare = std::move(compressor);
}

int Compressor::Begin(std::uint64_t sizeHint) {
  State& s = *state_;
  // Cleared first, so any failure below leaves Write refusing.
  s.open = false;
  switch (coding_) {
    case ContentCoding::Gzip:
      if (!s.zlibReady) {
        if (deflateInit2(&s.zlib, kGzipLevel, Z_DEFLATED, kGzipWindowBits, kGzipMemoryLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
          return -1;
        }
        s.zlibReady = true;
      } else if (deflateReset(&s.zlib) != Z_OK) {
        return -1;
      }
      break;
    case ContentCoding::Brotli:
      if (s.brotli != nullptr) BrotliEncoderDestroyInstance(s.brotli);
      s.brotli = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
      if (s.brotli == nullptr) return -1;
      BrotliEncoderSetParameter(s.brotli, BROTLI_PARAM_QUALITY, kBrotliQuality);
      BrotliEncoderSetParameter(s.brotli, BROTLI_PARAM_LGWIN, kBrotliWindowBits);
      BrotliEncoderSetParameter(s.brotli, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
      // 0 means no hint, and larger hints are capped at 2^30: a 5 GiB file gives 1073741824.
      if (sizeHint != 0) {
        const std::uint64_t hint = sizeHint < (1u << 30) ? sizeHint : (1u << 30);
        BrotliEncoderSetParameter(s.brotli, BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(hint));
      }
      break;
    case ContentCoding::Zstd:
      if (s.zstd == nullptr) {
        s.zstd = ZSTD_createCCtx();
        if (s.zstd == nullptr) return -1;
      }
      // Parameters stay with the context across resets of the session.
      if (ZSTD_isError(ZSTD_CCtx_reset(s.zstd, ZSTD_reset_session_and_parameters)) ||
          ZSTD_isError(ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_compressionLevel, kZstdLevel)) ||
          ZSTD_isError(ZSTD_CCtx_setParameter(s.zstd, ZSTD_c_checksumFlag, 0))) {
        return -1;
      }
      if (sizeHint != 0 && ZSTD_isError(ZSTD_CCtx_setParameter(
                               s.zstd, ZSTD_c_srcSizeHint,
                               static_cast<int>(sizeHint < (1u << 30) ? sizeHint : (1u << 30))))) {
        return -1;
      }
      break;
    case ContentCoding::Identity: return -1;
  }
  s.open = true;
  return 0;
}

int Compressor::Write(std::string_view input, CompressFlush flush, std::string& out) {
  State& s = *state_;
  if (!s.open) return -1;
  unsigned char* const stage = s.stage.data();
  switch (coding_) {
    case ContentCoding::Gzip: {
      for (;;) {
        // zlib takes at most kMaxZlibPiece bytes per call, so 3 GiB of input goes in as three 1
        // GiB parts, and only the last carries the flush or finish. Empty input is a single empty
        // last part, which still flushes or finishes.
        const std::size_t piece = input.size() < kMaxZlibPiece ? input.size() : kMaxZlibPiece;
        const bool last = piece == input.size();
        s.zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        s.zlib.avail_in = static_cast<uInt>(piece);
        const int mode = !last || flush == CompressFlush::None ? Z_NO_FLUSH
                         : flush == CompressFlush::Flush       ? Z_SYNC_FLUSH
                                                               : Z_FINISH;
        int result = Z_OK;
        // Until the piece is taken and, for a flush or the end, all is out.
        do {
          s.zlib.next_out = stage;
          s.zlib.avail_out = static_cast<uInt>(kStageSize);
          result = deflate(&s.zlib, mode);
          if (result == Z_STREAM_ERROR) return -1;
          out.append(reinterpret_cast<const char*>(stage), kStageSize - s.zlib.avail_out);
        } while (s.zlib.avail_out == 0 || (mode == Z_FINISH && result != Z_STREAM_END));
        input.remove_prefix(piece);
        if (last) break;
      }
      break;
    }
    case ContentCoding::Brotli: {
      const BrotliEncoderOperation operation = flush == CompressFlush::None    ? BROTLI_OPERATION_PROCESS
                                               : flush == CompressFlush::Flush ? BROTLI_OPERATION_FLUSH
                                                                               : BROTLI_OPERATION_FINISH;
      std::size_t availableIn = input.size();
      const std::uint8_t* nextIn = reinterpret_cast<const std::uint8_t*>(input.data());
      for (;;) {
        std::size_t availableOut = kStageSize;
        std::uint8_t* nextOut = stage;
        if (!BrotliEncoderCompressStream(s.brotli, operation, &availableIn, &nextIn, &availableOut, &nextOut,
                                         nullptr)) {
          return -1;
        }
        out.append(reinterpret_cast<const char*>(stage), kStageSize - availableOut);
        // The loop goes on while input is left or the encoder still holds output, and for Finish
        // until the stream is finished.
        if (availableIn != 0 || BrotliEncoderHasMoreOutput(s.brotli)) continue;
        if (operation == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(s.brotli)) continue;
        break;
      }
      break;
    }
    case ContentCoding::Zstd: {
      const ZSTD_EndDirective directive = flush == CompressFlush::None    ? ZSTD_e_continue
                                          : flush == CompressFlush::Flush ? ZSTD_e_flush
                                                                          : ZSTD_e_end;
      ZSTD_inBuffer in{input.data(), input.size(), 0};
      for (;;) {
        ZSTD_outBuffer outBuffer{stage, kStageSize, 0};
        const std::size_t remaining = ZSTD_compressStream2(s.zstd, &outBuffer, &in, directive);
        if (ZSTD_isError(remaining)) return -1;
        out.append(reinterpret_cast<const char*>(stage), outBuffer.pos);
        // With continue the call is done once all input is taken. For flush and end, zstd returns
        // the bytes still to write, so the loop runs until that is 0.
        if (directive == ZSTD_e_continue ? in.pos == in.size : remaining == 0) break;
      }
      break;
    }
    case ContentCoding::Identity: return -1;
  }
  // Closes the stream: the next Write fails until Begin starts another.
  if (flush == CompressFlush::Finish) s.open = false;
  return 0;
}

}  // namespace halbek

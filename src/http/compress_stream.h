// Streaming compressors, one per coding per worker thread, reused from one
// response to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/compress_coding.h"

namespace halbek {

// Levels, chosen for speed. Measured with bench/compress_levels.cpp on one
// core of the development machine with a reused context, on generated HTML:
// a listing (the same markup on every line) and prose (words and links):
//                    100 KB listing     100 KB prose      1 KB listing   1 KB prose
//   zstd 3:          0.09 ms, 9.6 %     0.30 ms, 23.8 %   4 us, 25 %     6 us, 47 %
//   brotli 5:        0.76 ms, 9.3 %     1.8 ms, 23.7 %    16 us, 19 %    21 us, 38 %
//   gzip 6:          0.63 ms, 9.9 %     3.9 ms, 21.6 %    8 us, 27 %     10 us, 46 %
// Brotli 4 took 0.42 and 1.1 ms for 9.6 and 25.9 %: on prose larger than
// gzip, which brotli is there to beat; 5 stays within gzip's time.
inline constexpr int kZstdLevel = 3;
inline constexpr int kBrotliQuality = 5;
inline constexpr int kGzipLevel = 6;

// A file is given to a compressor in pieces of this size, by the
// compressed-file cache and by an answer compressed as it goes alike: the
// same calls make the same bytes, so one entity tag names either.
inline constexpr std::size_t kCompressFilePiece = 64 * 1024;

// What follows the input given to Write.
enum class CompressFlush {
  None,    // more comes: output may be held back
  Flush,   // the source pauses: everything so far goes out, decodable
  Finish,  // the end: the stream is closed
};

class Compressor {
 public:
  explicit Compressor(ContentCoding coding);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The calling thread's compressor for coding (gzip, br or zstd), made at
  // its first use and kept until the thread ends.
  static Compressor& ForThread(ContentCoding coding);
  // A compressor an answer keeps while it waits for its client (and may
  // finish on another thread): the calling thread's spare one when it has
  // it, else a new one; null without memory. Give hands it back to the
  // calling thread's spares once the answer is done.
  static std::unique_ptr<Compressor> Take(ContentCoding coding);
  static void Give(std::unique_ptr<Compressor> compressor);

  ContentCoding coding() const { return coding_; }

  // Starts a new stream; the previous one, finished or not, is dropped.
  // sizeHint: the whole input's size when known (0: unknown), which lets a
  // small input use small tables. 0, or -1 when the library fails.
  int Begin(std::uint64_t sizeHint = 0);

  // Compresses input and appends what comes out to out. 0, or -1 when the
  // library fails or Write is called without Begin or after Finish.
  int Write(std::string_view input, CompressFlush flush, std::string& out);

 private:
  struct State;
  ContentCoding coding_;
  std::unique_ptr<State> state_;
};

}  // namespace halbek

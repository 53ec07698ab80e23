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
// core of the development machine, a reused context, generated listing-like
// HTML (more repetitive than most pages, so the ratios are low):
//   zstd 3:   100 KB in 0.19 ms (to 9.6 %),  1 KB in 4-5 us (to 25 %)
//   brotli 4: 100 KB in 0.44-0.50 ms (9.6 %), 1 KB in 17 us (20.7 %);
//             quality 5 took 1.25 ms for 9.3 %: 2.5 times the time for 3 % less
//   gzip 6:   100 KB in 0.71-0.95 ms (9.9 %), 1 KB in 9-12 us (26.9 %)
inline constexpr int kZstdLevel = 3;
inline constexpr int kBrotliQuality = 4;
inline constexpr int kGzipLevel = 6;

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

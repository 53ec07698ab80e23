// The decoder of a chunked request body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halbek {

// A size line (size and extensions) or a trailer line must stay under this.
inline constexpr std::size_t kMaxChunkLine = 4096;
// The trailer fields together must stay under this.
inline constexpr std::size_t kMaxChunkTrailer = 16 * 1024;

// Takes the bytes of a chunked body in pieces of any size: chunk sizes in
// hexadecimal (no sign, prefix or blank; at most 2^63 - 1), extensions
// (";name" or ";name=value", value a token or a quoted string) read and
// passed over, CR LF after each size line and each chunk's data, trailer
// fields read and dropped. Any other byte is an error, for good.
class ChunkedDecoder {
 public:
  enum class Step {
    kMore,   // input is used up: call again with more
    kData,   // data holds body bytes (taken from the front of input)
    kEnd,    // the body and its trailer are complete; input holds what follows
    kError,  // not a chunked body
  };

  // Consumes framing from the front of input; returns body bytes in data one
  // piece at a time. With kData, bytesLeftInChunk() tells what the current
  // chunk still holds, so a caller can refuse a body that will be too long.
  Step Next(std::string_view& input, std::string_view& data);

  std::uint64_t decodedBytes() const { return decoded_; }
  std::uint64_t bytesLeftInChunk() const { return left_; }

 private:
  enum class State { kSizeLine, kData, kDataEnd, kTrailer, kEnd, kError };

  // Adds input up to and including a line feed to line_; true when the line
  // is complete (its CR LF removed), false when more input is needed or the
  // line is malformed (then state_ is kError).
  bool TakeLine(std::string_view& input, std::size_t limit);
  Step ReadSizeLine();
  Step Fail();

  State state_ = State::kSizeLine;
  std::string line_;
  std::uint64_t left_ = 0;
  std::uint64_t decoded_ = 0;
  std::size_t trailerBytes_ = 0;
};

// Reads one size line's text (without its CR LF): the size, then optional
// extensions. false when it is not well formed or the size passes 2^63 - 1.
bool ParseChunkSizeLine(std::string_view line, std::uint64_t& size);

}  // namespace halbek

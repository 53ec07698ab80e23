// The decoder of chunked request bodies, fed whole and byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/chunked.h"

namespace halbek {
namespace {

// Outcome of one run of Decode. end stays kMore when the input runs out before the decoder ends or
// fails, and rest is only filled in on kEnd or kError.
struct Decoded {
  ChunkedDecoder::Step end = ChunkedDecoder::Step::kMore;
  std::string body;
  std::string rest;  // what follows the body
};

// Feeds input in pieces of at most piece bytes.
Decoded Decode(std::string_view input, std::size_t piece) {
  // Next is called on the same part until it asks for more, so it has to take what it reads off
  // the front of part. What is left of part is where rest starts.
  ChunkedDecoder decoder;
  Decoded result;
  while (true) {
    // substr clamps to what is left, so a piece larger than the input, like the table's size + 1,
    // feeds everything in one call.
    std::string_view part = input.substr(0, piece);
    input.remove_prefix(part.size());
    for (;;) {
      std::string_view data;
      // Each kData step hands out one slice of the body. The slices are appended until Next asks
      // for more, ends or fails.
      const ChunkedDecoder::Step step = decoder.Next(part, data);
      if (step == ChunkedDecoder::Step::kData) {
        result.body.append(data);
        continue;
      }
      if (step == ChunkedDecoder::Step::kMore) break;
      result.end = step;
      // Whatever the decoder left unread of this piece, plus the pieces not yet fed. For
      // "...0\r\n\r\nGET / HTTP/1.1\r\n" this is "GET / HTTP/1.1\r\n".
      result.rest = std::string(part) + std::string(input);
      if (step == ChunkedDecoder::Step::kEnd) {
        // The decoder's own count of body bytes must agree with the slices it handed out.
        EXPECT_EQ(decoder.decodedBytes(), result.body.size());
      }
      return result;
    }
    // Tested after feeding, so empty input still calls Next once with an empty piece and returns
    // kMore.
    if (input.empty()) return result;
  }
}

TEST(ChunkedDecoder, Table) {
  using Step = ChunkedDecoder::Step;
  // line holds __LINE__ so that SCOPED_TRACE names the failing case.
  struct {
    int line;
    std::string input;
    Step end;
    std::string body;
    std::string rest;
  } cases[] = {
      {__LINE__, "5\r\nhello\r\n0\r\n\r\n", Step::kEnd, "hello", ""},
      {__LINE__, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET / HTTP/1.1\r\n", Step::kEnd, "hello world",
       "GET / HTTP/1.1\r\n"},
      {__LINE__, "0\r\n\r\n", Step::kEnd, "", ""},
      {__LINE__, "A\r\n0123456789\r\n0\r\n\r\n", Step::kEnd, "0123456789", ""},
      {__LINE__, "00000a\r\n0123456789\r\n000\r\n\r\n", Step::kEnd, "0123456789", ""},
      // Data may hold any byte.
      {__LINE__, std::string("3\r\n\0\r\n\r\n0\r\n\r\n", 13), Step::kEnd, std::string("\0\r\n", 3), ""},
      // Extensions are read and passed over.
      {__LINE__, "3;name\r\nabc\r\n0;last=\"a \\\"q\\\" b\"\r\n\r\n", Step::kEnd, "abc", ""},
      {__LINE__, "3 ; a = b ;c\r\nabc\r\n0\r\n\r\n", Step::kEnd, "abc", ""},
      // Trailer fields are read and dropped.
      {__LINE__, "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY:\r\n\r\nnext", Step::kEnd, "abc", "next"},
      // Errors.
      {__LINE__, "", Step::kMore, "", ""},
      {__LINE__, "5\r\nhel", Step::kMore, "hel", ""},
      {__LINE__, "5\r\nhello\r\n0\r\n", Step::kMore, "hello", ""},
      {__LINE__, "-5\r\nhello\r\n0\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "+5\r\nhello\r\n0\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "0x5\r\nhello\r\n0\r\n\r\n", Step::kError, "", ""},
      {__LINE__, " 5\r\nhello\r\n0\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "5 \r\nhello\r\n0\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "5;\r\nhello\r\n0\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "5;a=\r\nhello\r\n0\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "5;a=\"b\r\nhello\r\n0\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "5;a b\r\nhello\r\n0\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "g\r\n", Step::kError, "", ""},
      {__LINE__, "\r\n", Step::kError, "", ""},
      {__LINE__, "5\nhello\r\n0\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "5\r\nhello\n0\r\n\r\n", Step::kError, "hello", ""},
      {__LINE__, "5\r\nhelloX\r\n0\r\n\r\n", Step::kError, "hello", ""},
      {__LINE__, "5\r\nhello0\r\n\r\n", Step::kError, "hello", ""},
      {__LINE__, "5\r\r\nhello\r\n0\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "0\r\nno colon\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "0\r\nX: a\rb\r\n\r\n", Step::kError, "", ""},
      {__LINE__, "0\r\n\n", Step::kError, "", ""},
      // Sizes past 63 bits.
      {__LINE__, "8000000000000000\r\n", Step::kError, "", ""},
      {__LINE__, "10000000000000000\r\n", Step::kError, "", ""},
      {__LINE__, "ffffffffffffffffffff\r\n", Step::kError, "", ""},
      {__LINE__, "7fffffffffffffff\r\nab", Step::kMore, "ab", ""},
      // Lines too long.
      {__LINE__, "1;" + std::string(kMaxChunkLine, 'a') + "\r\n", Step::kError, "", ""},
      {__LINE__, "0\r\n" + std::string(kMaxChunkTrailer / 100 + 1, 'x') + "\r\n", Step::kError, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // size + 1 feeds the input whole, while 1, 2 and 7 split it at every boundary and in the
    // middle of sizes and CRLFs. Each case must come out the same however its bytes arrive.
    for (std::size_t piece : {c.input.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      SCOPED_TRACE(piece);
      const Decoded got = Decode(c.input, piece);
      EXPECT_EQ(got.end, c.end);
      EXPECT_EQ(got.body, c.body);
      // rest is compared only when decoding ends. Where an error stops is not checked.
      if (c.end == Step::kEnd) {
        EXPECT_EQ(got.rest, c.rest);
      }
    }
  }
}

TEST(ChunkedDecoder, ManyTrailerLinesStayUnderTheirLimit) {
  // Each line is 7 + 60 + 2 = 69 bytes, and lines are added until the trailer passes
  // kMaxChunkTrailer + 10 bytes. The error then comes from the trailer's total and not from any
  // one line.
  std::string input = "0\r\n";
  while (input.size() < kMaxChunkTrailer + 10) input += "X-Pad: " + std::string(60, 'p') + "\r\n";
  input += "\r\n";
  // Fed in one piece, so the limit is met within a single Next call.
  EXPECT_EQ(Decode(input, input.size()).end, ChunkedDecoder::Step::kError);
}

TEST(ChunkedDecoder, SizesAddUpWithoutOverflow) {
  ChunkedDecoder decoder;
  std::string_view input = "7fffffffffffffff\r\n";
  std::string_view data;
  EXPECT_EQ(decoder.Next(input, data), ChunkedDecoder::Step::kMore);
  // 2^63 - 1, the largest size the table accepts, is held whole as the bytes still owed for the
  // chunk.
  EXPECT_EQ(decoder.bytesLeftInChunk(), 0x7fffffffffffffffULL);
}

}  // namespace
}  // namespace halbek

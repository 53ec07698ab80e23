/*
 * Round-trip tests for Compressor in each of the three codings. Text is compressed with Compressor
 * and decoded piece by piece with the coding's reference library through Decoder, as a client
 * would receive it. A stream is driven by Begin, which can be given the total size, and then by
 * Writes marked None, Flush or Finish. After Finish a further Write returns -1, and so does a
 * Write before any Begin. The suite is run once per coding, and CodingName gives each instance its
 * name; ForThread hands out a context per thread that is reused across streams.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>
#include <string>
#include <thread>

#include "http/compress_stream.h"

namespace halbek {
namespace {

// A streaming decoder of one coding, fed piece by piece: what a client does.
class Decoder {
 public:
  // 15 + 16 window bits make zlib expect a gzip header and trailer instead of a bare zlib stream.
  // Any coding other than Gzip and Brotli gets a zstd context.
  explicit Decoder(ContentCoding coding) : coding_(coding) {
    switch (coding_) {
      case ContentCoding::Gzip: inflateInit2(&zlib_, 15 + 16); break;
      case ContentCoding::Brotli: brotli_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr); break;
      default: zstd_ = ZSTD_createDCtx(); break;
    }
  }
  // inflateEnd runs only for Gzip, because only then was zlib_ initialised. The Brotli and zstd
  // pointers stay null unless the constructor created them.
  ~Decoder() {
    if (coding_ == ContentCoding::Gzip) inflateEnd(&zlib_);
    if (brotli_ != nullptr) BrotliDecoderDestroyInstance(brotli_);
    if (zstd_ != nullptr) ZSTD_freeDCtx(zstd_);
  }

  // Decodes input, appending to out; false on a decoding error. done_ is set
  // when the stream's end was seen.
  bool Feed(std::string_view input, std::string& out) {
    char buffer[4096];
    switch (coding_) {
      case ContentCoding::Gzip: {
        // zlib's next_in is not const, though inflate only reads through it, hence the const_cast.
        zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        zlib_.avail_in = static_cast<uInt>(input.size());
        // Repeats while inflate fills the whole 4096-byte buffer, since more output may still be
        // pending. Z_BUF_ERROR only means no progress was possible once the input ran out, so it
        // is not treated as a failure.
        do {
          zlib_.next_out = reinterpret_cast<Bytef*>(buffer);
          zlib_.avail_out = sizeof(buffer);
          const int result = inflate(&zlib_, Z_SYNC_FLUSH);
          if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return false;
          out.append(buffer, sizeof(buffer) - zlib_.avail_out);
          if (result == Z_STREAM_END) done_ = true;
        } while (zlib_.avail_out == 0);
        return true;
      }
      // Output is appended before the error check, so bytes decoded before an error stay in out.
      // The loop continues only while the decoder asks for more output room; needing more input
      // returns true with all of the input consumed.
      case ContentCoding::Brotli: {
        std::size_t availableIn = input.size();
        const auto* nextIn = reinterpret_cast<const std::uint8_t*>(input.data());
        for (;;) {
          std::size_t availableOut = sizeof(buffer);
          auto* nextOut = reinterpret_cast<std::uint8_t*>(buffer);
          const BrotliDecoderResult result =
              BrotliDecoderDecompressStream(brotli_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
          out.append(buffer, sizeof(buffer) - availableOut);
          if (result == BROTLI_DECODER_RESULT_ERROR) return false;
          if (result == BROTLI_DECODER_RESULT_SUCCESS) done_ = true;
          if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return true;
        }
      }
      default: {
        // The fields are the source, its size and the position read so far, starting at 0.
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        for (;;) {
          ZSTD_outBuffer outBuffer{buffer, sizeof(buffer), 0};
          const std::size_t result = ZSTD_decompressStream(zstd_, &outBuffer, &in);
          if (ZSTD_isError(result)) return false;
          out.append(buffer, outBuffer.pos);
          // A return of 0 from ZSTD_decompressStream means a frame has been completely decoded and
          // flushed.
          if (result == 0) done_ = true;
          // Stops only when all input is consumed and the last call left room in the buffer. A
          // full buffer can mean more output is waiting inside the context.
          if (in.pos == in.size && outBuffer.pos < outBuffer.size) return true;
        }
      }
    }
  }
  bool done() const { return done_; }

 private:
  ContentCoding coding_;
  z_stream zlib_{};
  BrotliDecoderState* brotli_ = nullptr;
  ZSTD_DCtx* zstd_ = nullptr;
  // Once set, done_ stays true for the life of the Decoder; nothing clears it.
  bool done_ = false;
};

// Page-like text that compresses as real pages do: repeated markup, varied words.
std::string PageText(std::size_t size, unsigned seed) {
  // Deterministic for a given seed, so a failing size can be reproduced. A size of 0 gives an
  // empty string.
  std::string text;
  unsigned state = seed;
  while (text.size() < size) {
    // A linear congruential step. Unsigned arithmetic wraps modulo 2^32, so the sequence is the
    // same on every platform with a 32-bit unsigned.
    state = state * 1103515245u + 12345u;
    text += "<li class=\"entry\"><a href=\"/docs/item" + std::to_string(state % 977) + ".html\">Item " +
            std::to_string(state >> 20) + "</a></li>\n";
  }
  // Trims the last appended line, so the length is exactly size even when that cuts a line in the
  // middle.
  text.resize(size);
  return text;
}

class CompressStreamTest : public ::testing::TestWithParam<ContentCoding> {};

TEST_P(CompressStreamTest, RoundTripsWholeAndEmptyAndLargeInputs) {
  // One Compressor serves every size, so each Begin has to reset the state left by the previous
  // Finish. Sizes 0 and 1 check that even an empty body gives a complete stream that decodes and
  // reports its end.
  Compressor compressor(GetParam());
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{300000}}) {
    const std::string text = PageText(size, static_cast<unsigned>(size));
    std::string packed;
    ASSERT_EQ(compressor.Begin(size), 0);
    ASSERT_EQ(compressor.Write(text, CompressFlush::Finish, packed), 0);
    if (size == 300000) {
      // For 300000 bytes the packed form must stay under 100000 bytes.
      EXPECT_LT(packed.size(), size / 3) << "page text compresses";
    }
    Decoder decoder(GetParam());
    std::string back;
    ASSERT_TRUE(decoder.Feed(packed, back)) << "size " << size;
    EXPECT_TRUE(decoder.done()) << "size " << size;
    EXPECT_TRUE(back == text) << "size " << size << ": got " << back.size() << " bytes";
    // The stream is closed: nothing more may be written to it.
    EXPECT_EQ(compressor.Write("x", CompressFlush::None, packed), -1);
  }
}

// A paused source: each flush makes everything written so far decodable,
// before the next piece exists.
TEST_P(CompressStreamTest, FlushMakesEachPrefixDecodable) {
  // Begin without a size, as for a body whose length is not known in advance.
  Compressor compressor(GetParam());
  ASSERT_EQ(compressor.Begin(), 0);
  Decoder decoder(GetParam());
  std::string sent;
  std::string decoded;
  // Each event is written as its first 3 bytes without a flush and then the rest with Flush. After
  // each flush the decoder must have received every byte sent so far, and not just the earlier
  // events.
  for (int event = 0; event < 20; ++event) {
    const std::string piece = "data: event " + std::to_string(event) + "\n\n";
    sent += piece;
    std::string packed;
    // Pieces given in two writes, the first without a flush.
    ASSERT_EQ(compressor.Write(piece.substr(0, 3), CompressFlush::None, packed), 0);
    ASSERT_EQ(compressor.Write(piece.substr(3), CompressFlush::Flush, packed), 0);
    ASSERT_FALSE(packed.empty());
    ASSERT_TRUE(decoder.Feed(packed, decoded));
    ASSERT_TRUE(decoded == sent) << "after event " << event << ": " << decoded.size() << " of "
                                 << sent.size() << " bytes decoded";
    // No Finish has been written yet, so the decoder must not have seen the end of the stream.
    EXPECT_FALSE(decoder.done());
  }
  std::string tail;
  // Finish with empty input still has to give the end of the stream, which the decoder must
  // accept.
  ASSERT_EQ(compressor.Write({}, CompressFlush::Finish, tail), 0);
  ASSERT_TRUE(decoder.Feed(tail, decoded));
  EXPECT_TRUE(decoder.done());
  EXPECT_TRUE(decoded == sent);
}

// One context, many streams, some dropped unfinished: each stream decodes
// alone, with nothing carried over from the one before.
TEST_P(CompressStreamTest, ContextServesManyStreams) {
  // ForThread returns the same object on each call in one thread for one coding, so state is
  // reused across all 200 streams below.
  Compressor& compressor = Compressor::ForThread(GetParam());
  EXPECT_EQ(&compressor, &Compressor::ForThread(GetParam()));
  EXPECT_EQ(compressor.coding(), GetParam());
  for (unsigned stream = 0; stream < 200; ++stream) {
    const std::string text = PageText(500 + stream * 37, stream);
    // Even streams pass their length to Begin and odd streams pass 0, so both ways are used on the
    // same context.
    ASSERT_EQ(compressor.Begin(stream % 2 == 0 ? text.size() : 0), 0);
    std::string packed;
    // Streams 3, 10, 17 and so on are flushed and then dropped without Finish. The next Begin must
    // discard that state, or the following stream would not decode on its own.
    if (stream % 7 == 3) {  // abandoned half way, as when a client goes away
      ASSERT_EQ(compressor.Write(text, CompressFlush::Flush, packed), 0);
      continue;
    }
    // Texts are at least 500 bytes, so the split at 100 always leaves a non-empty second part.
    ASSERT_EQ(compressor.Write(std::string_view(text).substr(0, 100), CompressFlush::None, packed), 0);
    ASSERT_EQ(compressor.Write(std::string_view(text).substr(100), CompressFlush::Finish, packed), 0);
    Decoder decoder(GetParam());
    std::string back;
    ASSERT_TRUE(decoder.Feed(packed, back)) << "stream " << stream;
    ASSERT_TRUE(decoder.done() && back == text) << "stream " << stream;
  }
  // Another thread has its own context.
  const Compressor* other = nullptr;
  // The lambda stores the other thread's context before join returns, and join orders that store
  // before the read below.
  std::thread([&] { other = &Compressor::ForThread(GetParam()); }).join();
  EXPECT_NE(other, &compressor);
}

TEST_P(CompressStreamTest, WriteWithoutBeginFails) {
  Compressor compressor(GetParam());
  std::string packed;
  // Without Begin there is no stream to write to, so Write refuses with -1 and does not start one.
  EXPECT_EQ(compressor.Write("text", CompressFlush::Finish, packed), -1);
}

// CodingName gives each instance its name, so a failure shows which coding broke.
INSTANTIATE_TEST_SUITE_P(Codings, CompressStreamTest,
                         ::testing::Values(ContentCoding::Gzip, ContentCoding::Brotli, ContentCoding::Zstd),
                         [](const auto& info) { return std::string(CodingName(info.param)); });

}  // namespace
}  // namespace halbek

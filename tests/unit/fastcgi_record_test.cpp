// FastCGI records: what we write, and what the decoder makes of a
// responder's bytes however they are cut.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "content/fastcgi_record.h"

namespace halbek {
namespace {

// Byte 0 of the header is overwritten after WriteRecordHeader, so cases can make records with a
// wrong version. Padding is filled with 'P' to show the decoder skips padding whatever its bytes
// are.
std::string Record(std::uint8_t type, std::string_view content, std::size_t padding = 0,
                   std::uint16_t id = 1, std::uint8_t version = kFcgiVersion) {
  char header[kFcgiHeaderSize];
  WriteRecordHeader(header, type, id, content.size(), padding);
  header[0] = static_cast<char>(version);
  return std::string(header, sizeof header) + std::string(content) + std::string(padding, 'P');
}

// What the decoder reports, as text: stream bytes joined per run
// ("out[abc]"), a stream's end ("out."), whole records ("3#1:<n bytes>"),
// "error".
std::string Transcript(std::string_view input, std::size_t piece) {
  FcgiDecoder decoder;
  std::string text;
  std::string run;
  int runType = -1;
  // Content of one stream type is joined into a run. A record split across pieces therefore reads
  // the same as one delivered whole, and every piece size must give the same transcript.
  const auto flush = [&] {
    if (runType >= 0) text += (runType == kFcgiStdout ? "out[" : "err[") + run + "]";
    run.clear();
    runType = -1;
  };
  // The input is cut into views of at most piece bytes. Next is called on the same view until it
  // reports kMore, so the decoder itself must take from the view what it uses.
  while (true) {
    std::string_view part = input.substr(0, piece);
    input.remove_prefix(part.size());
    for (;;) {
      const FcgiPiece got = decoder.Next(part);
      if (got.kind == FcgiPiece::Kind::kMore) break;
      if (got.kind == FcgiPiece::Kind::kError) {
        flush();
        return text + "error";
      }
      if (got.kind == FcgiPiece::Kind::kContent) {
        // A change of stream type or a stream end closes the current run before anything else is
        // written.
        if (runType != got.type || got.streamEnd) flush();
        if (got.streamEnd) {
          text += got.type == kFcgiStdout ? "out." : "err.";
          continue;
        }
        runType = got.type;
        run += got.data;
        continue;
      }
      // Any other record is written as type#id:size, with "+" when content beyond what is kept was
      // counted but not copied.
      flush();
      text += std::to_string(got.type) + "#" + std::to_string(got.requestId) + ":" +
              std::to_string(got.data.size()) + (got.oversized ? "+" : "") + " ";
    }
    // The test sits after one pass, so empty input still makes a single call to Next.
    if (input.empty()) break;
  }
  flush();
  // "~" marks input that ended mid-record, where the decoder is not at a record boundary.
  return text + (decoder.AtBoundary() ? "" : "~");
}

TEST(FcgiDecoder, PiecesOfAnySize) {
  const std::string end = Record(kFcgiEndRequest, std::string(8, '\0'));
  struct {
    int line;
    std::string input;
    std::string expected;
  } cases[] = {
      {__LINE__, Record(kFcgiStdout, "Status: 200\r\n\r\nhi") + Record(kFcgiStdout, "") + end,
       "out[Status: 200\r\n\r\nhi]out.3#1:8 "},
      // Padding is skipped, whatever its bytes and length.
      {__LINE__, Record(kFcgiStdout, "abc", 5) + Record(kFcgiStderr, "oops\n", 255) + Record(kFcgiStdout, "d", 7),
       "out[abc]err[oops\n]out[d]"},
      {__LINE__, Record(kFcgiStdout, "", 3) + end, "out.3#1:8 "},
      // Types we do not know come out whole, for the caller to pass over.
      {__LINE__, Record(11, "12345678") + Record(200, "", 0, 7) + Record(kFcgiStdout, "x"),
       "11#1:8 200#7:0 out[x]"},
      // Content past what is kept of a record: counted as oversized, never copied.
      {__LINE__, Record(kFcgiEndRequest, std::string(1000, 'e'), 200) + Record(kFcgiStdout, "z"),
       "3#1:64+ out[z]"},
      // The largest content the header can give.
      {__LINE__, Record(kFcgiStdout, std::string(kFcgiMaxContent, 'm'), 255) + end,
       "out[" + std::string(kFcgiMaxContent, 'm') + "]3#1:8 "},
      {__LINE__, Record(kFcgiStdout, "ab", 0, 1, 2), "error"},
      {__LINE__, Record(kFcgiStdout, "ab") + Record(kFcgiStdout, "cd", 0, 1, 0) + end, "out[ab]error"},
      // Cut in a header, in content and in padding: the decoder waits mid-record.
      {__LINE__, Record(kFcgiStdout, "abc").substr(0, 5), "~"},
      {__LINE__, Record(kFcgiStdout, "abcdef").substr(0, 10), "out[ab]~"},
      {__LINE__, Record(kFcgiStdout, "abc", 4).substr(0, 12), "out[abc]~"},
      {__LINE__, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // input.size()+1 feeds everything at once. Sizes 7, 8 and 9 cut just before, at and after the
    // 8-byte header, and 1 and 2 cut everywhere.
    for (std::size_t piece : {c.input.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{8},
                              std::size_t{9}, std::size_t{4096}}) {
      if (piece == 0) continue;
      const std::string got = Transcript(c.input, piece);
      // Long transcripts are compared with EXPECT_TRUE, so a failure prints their sizes and not
      // tens of thousands of characters.
      if (got.size() > 200 || c.expected.size() > 200) {
        EXPECT_TRUE(got == c.expected) << "piece " << piece << ": " << got.size() << " vs " << c.expected.size()
                                       << " characters";
      } else {
        EXPECT_EQ(got, c.expected) << "piece " << piece;
      }
    }
  }
}

TEST(FcgiDecoder, NothingGivenIsNothingTaken) {
  FcgiDecoder decoder;
  std::string_view nothing;  // no data at all, as before the first receive
  EXPECT_EQ(decoder.Next(nothing).kind, FcgiPiece::Kind::kMore);
  EXPECT_TRUE(decoder.AtBoundary());
}

TEST(FcgiWriter, StreamsSplitAlignedAndDecodeBack) {
  // The sizes sit around the 65535-byte content limit of one record. 200000 needs several records,
  // and the wire length must still be a multiple of 8.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{65527}, std::size_t{65528},
                           std::size_t{65535}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    std::string wire;
    AppendStream(wire, kFcgiStdout, 1, data);
    AppendStreamEnd(wire, kFcgiStdout, 1);
    EXPECT_EQ(wire.size() % 8, 0u);
    FcgiDecoder decoder;
    std::string_view input(wire);
    std::string back;
    bool ended = false;
    // Every piece must be content, and the stream end must come last: ended is checked before it
    // is set.
    for (FcgiPiece piece = decoder.Next(input); piece.kind != FcgiPiece::Kind::kMore; piece = decoder.Next(input)) {
      ASSERT_EQ(piece.kind, FcgiPiece::Kind::kContent);
      ASSERT_FALSE(ended);
      ended = piece.streamEnd;
      back += piece.data;
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(back == data);
  }
}

TEST(FcgiWriter, BeginRequestAsksToKeepTheConnection) {
  std::string wire;
  AppendBeginRequest(wire, 1, true);
  ASSERT_EQ(wire.size(), 16u);
  // Header: version 1, type 1, request id 1 in two bytes, content length 8, no padding. Body: role
  // 1 in two bytes, then flags 1 asking to keep the connection.
  EXPECT_EQ(wire.substr(0, 8), std::string("\x01\x01\x00\x01\x00\x08\x00\x00", 8));
  EXPECT_EQ(wire.substr(8), std::string("\x00\x01\x01\x00\x00\x00\x00\x00", 8));
}

TEST(FcgiNameValue, LengthsOfOneAndFourBytes) {
  const std::string longValue(200, 'v');
  std::string pairs;
  AppendNameValue(pairs, "A", "");
  AppendNameValue(pairs, "SCRIPT_FILENAME", longValue);
  // Lengths under 128 take one byte: 0x01 for "A" and 0x00 for the empty value. "SCRIPT_FILENAME"
  // gives 0x0F. The 200-byte value needs four bytes with the top bit set: 0x80 0x00 0x00 0xC8.
  EXPECT_EQ(pairs.substr(0, 3), std::string("\x01\x00" "A", 3));
  EXPECT_EQ(pairs.substr(3, 5), std::string("\x0F\x80\x00\x00\xC8", 5));
  std::string_view rest(pairs);
  std::string_view name;
  std::string_view value;
  ASSERT_TRUE(ReadNameValue(rest, name, value));
  EXPECT_EQ(name, "A");
  EXPECT_EQ(value, "");
  ASSERT_TRUE(ReadNameValue(rest, name, value));
  EXPECT_EQ(name, "SCRIPT_FILENAME");
  EXPECT_EQ(value, longValue);
  EXPECT_TRUE(rest.empty());

  // Lengths that run past the content, or are cut themselves.
  for (std::string bad : {std::string("\x05\x01" "abc", 5), std::string("\x80\x00", 2),
                          std::string("\x01\xFF\xFF\xFF\xFF" "a", 6), std::string("\x01", 1)}) {
    std::string_view view(bad);
    EXPECT_FALSE(ReadNameValue(view, name, value));
    // A failed read leaves the view exactly as it was.
    EXPECT_EQ(view.size(), bad.size());
  }
}

}  // namespace
}  // namespace halbek

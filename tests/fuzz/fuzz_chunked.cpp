// Any bytes through the chunk decoder, whole and in fuzzer-chosen pieces: the
// two agree, and a body the decoder takes is what a plain reading of the
// chunks gives.
// Input: byte 0 is the piece size (1 to 256); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked.h"
#include "require.h"

namespace {

using namespace halbek;

struct Result {
  ChunkedDecoder::Step end = ChunkedDecoder::Step::kMore;
  std::string body;
  std::size_t rest = 0;  // bytes after the end
};

Result Decode(std::string_view input, std::size_t piece) {
  ChunkedDecoder decoder;
  Result result;
  while (true) {
    std::string_view part = input.substr(0, piece);
    input.remove_prefix(part.size());
    for (;;) {
      std::string_view data;
      const ChunkedDecoder::Step step = decoder.Next(part, data);
      if (step == ChunkedDecoder::Step::kData) {
        Require(!data.empty(), "data steps carry bytes");
        result.body.append(data);
        continue;
      }
      if (step == ChunkedDecoder::Step::kMore) {
        Require(part.empty(), "more only once the input is used up");
        break;
      }
      result.end = step;
      result.rest = part.size() + input.size();
      Require(decoder.decodedBytes() == result.body.size(), "decoded count");
      return result;
    }
    if (input.empty()) return result;
  }
}

// The chunks read plainly: a size line of hex digits and extensions, CR LF,
// data, CR LF; after the last chunk, trailer lines up to an empty one.
bool Plain(std::string_view input, std::string& body, std::size_t& rest) {
  for (;;) {
    const std::size_t lineEnd = input.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    std::uint64_t size = 0;
    if (!ParseChunkSizeLine(input.substr(0, lineEnd), size)) return false;
    input.remove_prefix(lineEnd + 2);
    if (size == 0) break;
    if (input.size() < size + 2 || input.substr(size, 2) != "\r\n") return false;
    body.append(input.substr(0, size));
    input.remove_prefix(size + 2);
  }
  for (;;) {
    const std::size_t lineEnd = input.find("\r\n");
    if (lineEnd == std::string_view::npos) return false;
    const std::string_view line = input.substr(0, lineEnd);
    input.remove_prefix(lineEnd + 2);
    if (line.empty()) break;
    if (line.find(':') == std::string_view::npos) return false;
  }
  rest = input.size();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Result whole = Decode(input, input.size() + 1);
  const Result pieces = Decode(input, piece);
  Require(whole.end == pieces.end, "pieces end as the whole does");
  Require(whole.body == pieces.body, "pieces decode as the whole does");
  if (whole.end == ChunkedDecoder::Step::kEnd) {
    Require(whole.rest == pieces.rest, "pieces leave what the whole leaves");
    std::string body;
    std::size_t rest = 0;
    Require(Plain(input, body, rest), "a taken body reads plainly");
    Require(body == whole.body && rest == whole.rest, "the plain reading agrees");
  }
  return 0;
}

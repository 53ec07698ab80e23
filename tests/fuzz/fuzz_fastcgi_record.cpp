// Any bytes through the FastCGI record decoder, whole and in fuzzer-chosen
// pieces: both readings report the same records, stream content always lies
// within the input, and name-value pairs never read past their content.
// Input: byte 0 is the piece size (1 to 256); the rest is the responder's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "content/fastcgi_record.h"
#include "require.h"

namespace {

using namespace halbek;

// Every report as text, stream bytes joined per type.
std::string Decode(std::string_view input, std::size_t piece) {
  FcgiDecoder decoder;
  std::string text;
  std::string out;
  std::string err;
  while (true) {
    std::string_view part = input.substr(0, piece);
    input.remove_prefix(part.size());
    for (;;) {
      const char* const before = part.data();
      const std::size_t beforeSize = part.size();
      const FcgiPiece got = decoder.Next(part);
      Require(part.data() >= before && part.size() <= beforeSize, "input only shrinks from the front");
      if (got.kind == FcgiPiece::Kind::kMore) {
        Require(part.empty(), "kMore takes every byte");
        break;
      }
      if (got.kind == FcgiPiece::Kind::kError) return text + "|error|" + out + "|" + err;
      if (got.kind == FcgiPiece::Kind::kContent) {
        Require(got.data.empty() || (got.data.data() >= before && got.data.data() + got.data.size() <= part.data()),
                "stream bytes lie in the bytes just taken");
        Require(got.data.size() <= kFcgiMaxContent, "no more than a record holds");
        (got.type == kFcgiStdout ? out : err) += got.data;
        if (got.streamEnd) text += got.type == kFcgiStdout ? "O" : "E";
        continue;
      }
      Require(got.data.size() <= kFcgiSmallContent, "a whole record is kept within its room");
      text += "R" + std::to_string(got.type) + ":" + std::string(got.data);
      std::string_view pairs = got.data;
      std::string_view name;
      std::string_view value;
      while (ReadNameValue(pairs, name, value)) {
        Require(name.data() >= got.data.data() && value.data() + value.size() <= got.data.data() + got.data.size(),
                "a pair lies within its content");
      }
    }
    if (input.empty()) break;
  }
  return text + "|" + out + "|" + err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Require(Decode(input, input.size() + 1) == Decode(input, piece), "pieces decode as the whole does");
  return 0;
}

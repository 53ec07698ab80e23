// Any text as Accept-Encoding fields: the choice is always a coding that was
// offered (or identity), never one the text refused, and weights stay in range.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/compress_coding.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halbek;
  if (size == 0) return 0;
  // The first byte picks the codings offered; a NUL in the rest parts fields.
  const std::uint32_t offered = static_cast<std::uint32_t>(data[0]) & kAllCompressedCodings;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  AcceptEncoding accept;
  for (;;) {
    const std::size_t cut = text.find('\0');
    accept.Add(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  for (ContentCoding coding : {ContentCoding::Identity, ContentCoding::Gzip, ContentCoding::Brotli,
                               ContentCoding::Zstd}) {
    const int weight = accept.Weight(coding);
    Require(weight >= 0 && weight <= kWeightMax, "a weight in range");
  }
  const CodingChoice choice = ChooseCoding(accept, offered);
  Require(choice.identityAcceptable == (accept.Weight(ContentCoding::Identity) > 0), "identity as weighed");
  if (choice.coding != ContentCoding::Identity) {
    Require((offered & CodingBit(choice.coding)) != 0, "only an offered coding");
    Require(accept.Weight(choice.coding) > 0, "never a refused coding");
    for (ContentCoding other : {ContentCoding::Gzip, ContentCoding::Brotli, ContentCoding::Zstd}) {
      if ((offered & CodingBit(other)) != 0) {
        Require(accept.Weight(other) <= accept.Weight(choice.coding), "the highest weight offered");
      }
    }
  }
  return 0;
}

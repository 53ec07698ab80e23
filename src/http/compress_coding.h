// Content codings the server compresses with, and the choice among them by
// the client's Accept-Encoding.
#pragma once

#include <cstdint>
#include <string_view>

namespace halbek {

enum class ContentCoding : std::uint8_t { Identity, Gzip, Brotli, Zstd };

// Bits of ContentCodingMask: the codings a response may be sent in.
constexpr std::uint32_t CodingBit(ContentCoding coding) { return 1u << static_cast<unsigned>(coding); }
inline constexpr std::uint32_t kAllCompressedCodings =
    CodingBit(ContentCoding::Gzip) | CodingBit(ContentCoding::Brotli) | CodingBit(ContentCoding::Zstd);

// The token of a coding as Content-Encoding names it ("gzip", "br", "zstd";
// "identity").
std::string_view CodingName(ContentCoding coding);

// Weights are thousandths: q=0.5 is 500.
inline constexpr int kWeightMax = 1000;

// What one request's Accept-Encoding fields say. Add every field line of the
// request; a request without the field accepts identity only (nothing is
// compressed for a client that did not ask).
class AcceptEncoding {
 public:
  // Takes one field value (a list of codings with optional weights). An
  // element that is not well formed (a bad weight, a stray character) is
  // ignored on its own; unknown codings are ignored.
  void Add(std::string_view value);
  bool Present() const { return present_; }
  // The weight of a coding (identity too) as the fields give it: listed,
  // else by "*", else 0 for a compressed coding and kWeightMax for identity
  // (acceptable unless refused).
  int Weight(ContentCoding coding) const;
  // Whether the fields gave the coding a weight, by name or by "*".
  bool WeightGiven(ContentCoding coding) const;

 private:
  static constexpr int kUnlisted = -1;
  bool present_ = false;
  int listed_[4] = {kUnlisted, kUnlisted, kUnlisted, kUnlisted};  // by ContentCoding
  int star_ = kUnlisted;
};

struct CodingChoice {
  ContentCoding coding = ContentCoding::Identity;
  // False when the client refused identity ("identity;q=0", or "*;q=0"
  // without identity). The choice is identity all the same when nothing it
  // accepts can be offered: the server then disregards the field rather
  // than answer 406, which the field's rules allow.
  bool identityAcceptable = true;
};

// The coding for a response that may be sent in any coding of offered
// (CodingBit values; identity is always possible). The highest weight wins;
// among equal weights zstd, then br, then gzip. At the levels used here
// (compress_stream.h) zstd compresses a 100 KB page 6 to 8 times faster than
// br, to within a few tenths of a percent of br's size, and decodes faster
// on the client too; br is the smaller for 1 KB bodies, but large bodies
// make up the bytes. br before gzip: smaller, or as small at less time. Identity wins over a compressed
// coding only when the client gives it a strictly higher weight.
CodingChoice ChooseCoding(const AcceptEncoding& accept, std::uint32_t offered);

}  // namespace halbek

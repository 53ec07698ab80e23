#include "http/compress_coding.h"

#include <cstddef>

#include "config/ascii.h"

namespace halbek {
namespace {

// A weight: "0" or "1", optionally followed by '.' and up to three digits,
// at most 1. -1 when it is anything else.
int ParseWeight(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
  int weight = (text[0] - '0') * kWeightMax;
  if (text.size() == 1) return weight;
  if (text[1] != '.' || text.size() > 5) return -1;
  int scale = 100;
  for (std::size_t i = 2; i < text.size(); ++i, scale /= 10) {
    if (text[i] < '0' || text[i] > '9') return -1;
    weight += (text[i] - '0') * scale;
  }
  return weight > kWeightMax ? -1 : weight;
}

// -2: "*"; -1: a coding not compressed here; else the ContentCoding.
int CodingOf(std::string_view name) {
  if (name == "*") return -2;
  if (EqualsIgnoreCase(name, "zstd")) return static_cast<int>(ContentCoding::Zstd);
  if (EqualsIgnoreCase(name, "br")) return static_cast<int>(ContentCoding::Brotli);
  // x-gzip is the old name of gzip, still to be taken as it.
  if (EqualsIgnoreCase(name, "gzip") || EqualsIgnoreCase(name, "x-gzip")) return static_cast<int>(ContentCoding::Gzip);
  if (EqualsIgnoreCase(name, "identity")) return static_cast<int>(ContentCoding::Identity);
  return -1;
}

// The weight of one element's parameters ("; q=0.5"): kWeightMax without a
// q; -1 when a parameter is not well formed. Other parameters are passed over.
int ElementWeight(std::string_view parameters) {
  int weight = kWeightMax;
  while (!parameters.empty()) {
    if (parameters.front() != ';') return -1;
    parameters.remove_prefix(1);
    const std::size_t end = parameters.find(';');
    const std::string_view parameter = TrimBlanks(parameters.substr(0, end));
    parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return -1;
    const std::string_view name = parameter.substr(0, equals);
    if (!IsToken(name)) return -1;
    if (EqualsIgnoreCase(name, "q")) {
      weight = ParseWeight(parameter.substr(equals + 1));
      if (weight < 0) return -1;
    }
  }
  return weight;
}

}  // namespace

std::string_view CodingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Gzip: return "gzip";
    case ContentCoding::Brotli: return "br";
    case ContentCoding::Zstd: return "zstd";
    case ContentCoding::Identity: break;
  }
  return "identity";
}

void AcceptEncoding::Add(std::string_view value) {
  present_ = true;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view element = TrimBlanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (element.empty()) continue;  // empty list elements are allowed
    std::size_t nameEnd = 0;
    while (nameEnd < element.size() && IsTokenChar(element[nameEnd])) ++nameEnd;
    const std::string_view name = element.substr(0, nameEnd);
    if (name.empty()) continue;
    const int weight = ElementWeight(TrimBlanks(element.substr(nameEnd)));
    if (weight < 0) continue;
    const int coding = CodingOf(name);
    int* slot = coding == -2 ? &star_ : coding >= 0 ? &listed_[coding] : nullptr;
    if (slot == nullptr) continue;
    // A coding named twice counts at its lowest weight: a refusal is never undone.
    if (*slot == kUnlisted || weight < *slot) *slot = weight;
  }
}

int AcceptEncoding::Weight(ContentCoding coding) const {
  const int listed = listed_[static_cast<int>(coding)];
  if (listed != kUnlisted) return listed;
  if (star_ != kUnlisted) return star_;
  return coding == ContentCoding::Identity ? kWeightMax : 0;
}

bool AcceptEncoding::WeightGiven(ContentCoding coding) const {
  return listed_[static_cast<int>(coding)] != kUnlisted || star_ != kUnlisted;
}

CodingChoice ChooseCoding(const AcceptEncoding& accept, std::uint32_t offered) {
  CodingChoice choice;
  if (!accept.Present()) return choice;
  const int identityWeight = accept.Weight(ContentCoding::Identity);
  choice.identityAcceptable = identityWeight > 0;
  int best = 0;
  for (ContentCoding coding : {ContentCoding::Zstd, ContentCoding::Brotli, ContentCoding::Gzip}) {
    if ((offered & CodingBit(coding)) == 0) continue;
    const int weight = accept.Weight(coding);
    if (weight > best) {
      best = weight;
      choice.coding = coding;
    }
  }
  if (choice.coding == ContentCoding::Identity) return choice;
  // Identity is asked for over the codings only by a weight the client gave
  // it, by name or by "*".
  if (accept.WeightGiven(ContentCoding::Identity) && identityWeight > best) choice.coding = ContentCoding::Identity;
  return choice;
}

}  // namespace halbek

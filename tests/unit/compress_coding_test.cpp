#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/compress_coding.h"

namespace halbek {
namespace {

constexpr std::uint32_t kAll = kAllCompressedCodings;
constexpr std::uint32_t kGzipOnly = CodingBit(ContentCoding::Gzip);
constexpr std::uint32_t kNone = 0;

struct Case {
  std::vector<const char*> fields;  // empty: no Accept-Encoding at all
  std::uint32_t offered;
  const char* chosen;
  bool identityAcceptable;
};

// The coding chosen for each set of Accept-Encoding fields.
TEST(AcceptEncodingTest, ChoosesByWeightThenByPreference) {
  const Case cases[] = {
      {{}, kAll, "identity", true},                       // a client that did not ask
      {{""}, kAll, "identity", true},                     // asks for no coding
      {{"gzip"}, kAll, "gzip", true},
      {{"gzip, deflate, br"}, kAll, "br", true},          // equal weights: br before gzip
      {{"gzip, deflate, br, zstd"}, kAll, "zstd", true},  // and zstd before br
      {{"GZIP, Br"}, kAll, "br", true},                   // names in any case
      {{"x-gzip"}, kAll, "gzip", true},                   // the old name
      {{"br;q=0.5, gzip;q=0.8"}, kAll, "gzip", true},     // weights before preference
      {{"zstd;q=0.001, gzip;q=0.002"}, kAll, "gzip", true},
      {{"br;q=1.0, gzip ; q=1"}, kAll, "br", true},
      {{"br;q=0, gzip"}, kAll, "gzip", true},             // q=0 refuses
      {{"br;q=0.000"}, kAll, "identity", true},
      {{"*"}, kAll, "zstd", true},
      {{"*;q=0.5, zstd;q=0.1"}, kAll, "br", true},        // * covers what is not named
      {{"*, gzip;q=0"}, kAll, "zstd", true},
      {{"*;q=0"}, kAll, "identity", false},               // refuses everything
      {{"*;q=0, identity"}, kAll, "identity", true},
      {{"*;q=0, gzip"}, kAll, "gzip", false},
      {{"identity;q=0"}, kAll, "identity", false},        // nothing acceptable offered: identity anyway
      {{"identity;q=0, gzip"}, kAll, "gzip", false},
      {{"identity;q=0, gzip"}, kNone, "identity", false},
      {{"gzip;q=0.5"}, kAll, "gzip", true},               // implicit identity never outranks a named coding
      {{"gzip;q=0.5, identity"}, kAll, "identity", true}, // a named identity of higher weight does
      {{"gzip, identity"}, kAll, "gzip", true},           // equal weights: compressed
      {{"*;q=0.5, gzip;q=0.3"}, kGzipOnly, "identity", true},
      {{"br, zstd"}, kGzipOnly, "identity", true},        // what is offered limits the choice
      {{"gzip"}, kNone, "identity", true},
      {{"compress, deflate, foo;q=1"}, kAll, "identity", true},  // unknown codings ignored
      {{"gzip;q=2"}, kAll, "identity", true},             // bad weights make the element void
      {{"gzip;q=0.5000, br"}, kAll, "br", true},
      {{"gzip;q=.5"}, kAll, "identity", true},
      {{"gzip;q=1.001"}, kAll, "identity", true},
      {{"gzip;q"}, kAll, "identity", true},
      {{"gzip;level=1;q=0.4, br;q=0.3"}, kAll, "gzip", true},   // other parameters passed over
      {{"gzip;q=0.4;q=0.9"}, kAll, "gzip", true},
      {{"g zip, br"}, kAll, "br", true},                  // a broken element alone is dropped
      {{",,  ,gzip,"}, kAll, "gzip", true},               // empty elements
      {{"gzip;q=0, gzip"}, kAll, "identity", true},       // named twice: the refusal stands
      {{"gzip", "br;q=0.9"}, kAll, "gzip", true},          // several field lines add up
      {{"br;q=0", "br"}, kAll, "identity", true},
      {{"identity;q=0", ""}, kAll, "identity", false},
  };
  for (const Case& c : cases) {
    AcceptEncoding accept;
    std::string shown;
    for (const char* field : c.fields) {
      accept.Add(field);
      shown += std::string("[") + field + "]";
    }
    const CodingChoice choice = ChooseCoding(accept, c.offered);
    EXPECT_EQ(CodingName(choice.coding), c.chosen) << shown << " offered " << c.offered;
    EXPECT_EQ(choice.identityAcceptable, c.identityAcceptable) << shown;
  }
}

}  // namespace
}  // namespace halbek

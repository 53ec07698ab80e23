// Whether an answer is compressed, and in which coding, by the settings of
// the host the request names and by what the client takes.
#include <gtest/gtest.h>

#include <string>

#include "http/compress_answer.h"

namespace halbek {
namespace {

class CompressChoiceTest : public ::testing::Test {
 protected:
  CompressChoiceTest() : scope_(&config_) {
    config_.compress = true;
    server_.virtualHosts.push_back({"a.test", "/a", {}, CompressSetting::Unset});
    server_.virtualHosts.push_back({"b.test", "/b", {}, CompressSetting::Off});
    connection_.server = &server_;
    connection_.request.version = MakeVersion(1, 1);
    connection_.request.method = kMethodGet;
  }

  CompressChoice Choose(const char* host, const char* accept, const char* type = "text/html; charset=utf-8",
                        std::int64_t size = 5000) {
    connection_.request.host = host;
    connection_.request.acceptEncoding = accept;
    return ChooseCompression(connection_, type, size);
  }

  ServerConfig config_;
  ConfigScope scope_;
  ServerBlock server_;
  Connection connection_;
};

TEST_F(CompressChoiceTest, ByHostTypeSizeAndClient) {
  constexpr auto kZstd = ContentCoding::Zstd;
  constexpr auto kGzip = ContentCoding::Gzip;
  constexpr auto kNone = ContentCoding::Identity;
  const std::int64_t atMinimum = static_cast<std::int64_t>(kDefaultCompressMinSize);
  struct {
    int line;
    const char* host;
    const char* accept;
    const char* type;
    std::int64_t size;
    bool varies;
    ContentCoding coding;
  } cases[] = {
      {__LINE__, "a.test", "gzip, zstd", "text/html", 5000, true, kZstd},
      {__LINE__, "A.TEST:8080", "gzip", "text/css", 5000, true, kGzip},  // named without case and port
      {__LINE__, "b.test", "gzip", "text/html", 5000, false, kNone},     // Off for this host
      {__LINE__, "b.test:80", "gzip", "text/html", 5000, false, kNone},
      {__LINE__, "other.test", "gzip", "text/html", 5000, true, kGzip},  // the default host's setting
      {__LINE__, nullptr, "gzip", "text/html", 5000, true, kGzip},
      {__LINE__, "a.test", nullptr, "text/html", 5000, true, kNone},     // no field: identity, still varies
      {__LINE__, "a.test", "identity", "text/html", 5000, true, kNone},
      {__LINE__, "a.test", "gzip", "image/png", 5000, false, kNone},
      {__LINE__, "a.test", "gzip", "", 5000, false, kNone},              // no type given
      {__LINE__, "a.test", "gzip", "application/json", atMinimum, true, kGzip},
      {__LINE__, "a.test", "gzip", "application/json", atMinimum - 1, false, kNone},
      {__LINE__, "a.test", "gzip", "text/html", -1, true, kGzip},        // not known yet: no minimum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const CompressChoice choice = Choose(c.host, c.accept, c.type, c.size);
    EXPECT_EQ(choice.varies, c.varies);
    EXPECT_EQ(choice.coding, c.coding);
  }
}

TEST_F(CompressChoiceTest, BlockAndServerLevelsAndRequestsWithoutAVersion) {
  server_.compress = CompressSetting::Off;
  EXPECT_FALSE(Choose("a.test", "gzip").varies);  // the block's Off, the host says nothing
  EXPECT_FALSE(Choose("b.test", "gzip").varies);
  server_.virtualHosts[1].compress = CompressSetting::On;
  EXPECT_EQ(Choose("b.test", "gzip").coding, ContentCoding::Gzip);  // the host's On wins
  server_.compress = CompressSetting::Unset;
  config_.compress = false;
  EXPECT_FALSE(Choose("a.test", "gzip").varies);  // Off by default
  config_.compress = true;
  connection_.request.version = MakeVersion(0, 9);
  EXPECT_FALSE(Choose("a.test", "gzip").varies);  // the body alone, nothing to say a coding in
}

}  // namespace
}  // namespace halbek

/*
 * Tests for the compression settings: each test writes configuration text into a scratch file and
 * parses it with the start-up checks skipped. While it parses, standard output goes to a temporary
 * file, so the test can compare what was printed and what was stored in ServerConfig.
 * CompressEnabled is checked at the global, server-block and host levels, IsCompressibleType
 * against the default and explicit type lists, and ReadAccessFile against an access file that
 * names NoCompress. Parse is the path every parsing test shares, and its ScratchDir keeps the file
 * alive until the parse has returned.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/compress_settings.h"
#include "config/config.h"
#include "config/parser.h"
#include "content/access_file.h"

namespace halbek {
namespace {

// A directory of its own with the files written into it, gone afterwards.
class ScratchDir {
 public:
  // mkdtemp replaces the XXXXXX of the local array with a unique name and creates that directory.
  // It returns a pointer into path, so the name is copied into dir_ before the array goes out of
  // scope.
  ScratchDir() {
    char path[] = "/tmp/halbek-compress-config-XXXXXX";
    dir_ = mkdtemp(path);
  }
  // Files are unlinked before rmdir because rmdir removes only an empty directory. Only files made
  // through Write are tracked, so anything else left inside keeps the directory on disk.
  ~ScratchDir() {
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(dir_.c_str());
  }
  // Opens in binary mode so the bytes arrive exactly as given, CR LF pairs included, and an
  // existing file of that name is truncated. Writing the same name twice records the path twice;
  // the second unlink then fails and its result is ignored.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    files_.push_back(path);
    return path;
  }
  const std::string& Root() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// Parses text as a configuration file; returns what the parser printed.
std::string Parse(const std::string& text, ServerConfig& config) {
  ScratchDir dir;
  const std::string path = dir.Write("halbek.ini", text);
  // Flushes every C stream before descriptor 1 is swapped, so output buffered earlier is not
  // written into the capture file.
  std::fflush(nullptr);
  char outputPath[] = "/tmp/halbek-compress-out-XXXXXX";
  // mkstemp creates and opens a unique file, and unlink removes its name at once. The open
  // descriptor keeps the data readable until close.
  const int output = mkstemp(outputPath);
  unlink(outputPath);
  // dup keeps the real stdout so it can be put back; dup2 then points descriptor 1 at the
  // temporary file, so anything the parser prints lands there.
  const int saved = dup(STDOUT_FILENO);
  dup2(output, STDOUT_FILENO);
  // The parse is expected to return 0 even when it prints errors; reported lines do not make the
  // parse fail.
  EXPECT_EQ(ParseConfigFile(path.c_str(), config, StartupChecks::Skip), 0);
  // Pushes the parser's buffered output into the file before descriptor 1 is restored; without it
  // the text could appear on the terminal instead.
  std::fflush(nullptr);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string printed;
  // Writing left the offset at the end of the file, so it is rewound before reading back.
  lseek(output, 0, SEEK_SET);
  char buffer[4096];
  // Reads in 4096-byte pieces until read returns 0 at the end, or -1 on error.
  for (ssize_t got; (got = read(output, buffer, sizeof buffer)) > 0;) printed.append(buffer, got);
  close(output);
  return printed;
}

// A minimal valid file prints nothing and leaves compression off everywhere: minimum size 1024, no
// cache directory, and the default cache size and type list.
TEST(CompressConfigTest, DefaultsLeaveCompressionOff) {
  ServerConfig config;
  EXPECT_EQ(Parse("NewServer *\nport 80\nVirtualHost a\nDocumentRoot htdocs\n/VirtualHost\n/NewServer\n", config),
            "");
  EXPECT_FALSE(config.compress);
  EXPECT_FALSE(CompressEnabled(config, &config.serverBlocks.front(), &config.serverBlocks.front().virtualHosts[0]));
  EXPECT_EQ(config.compressMinSize, 1024u);
  EXPECT_EQ(config.compressCache, "");
  EXPECT_EQ(config.compressCacheSizeMb, kDefaultCompressCacheSizeMb);
  EXPECT_EQ(config.compressTypes, DefaultCompressTypes());
}

// Compress at each level, the nearest level that says something deciding.
TEST(CompressConfigTest, CompressAtServerBlockAndHost) {
  // Compress is On globally. Host b in the first block turns it off, written in lower case. The
  // second block turns it Off, and its host d turns it back On.
  ServerConfig config;
  EXPECT_EQ(Parse("Compress On\n"
                  "NewServer *\nport 80\n"
                  "VirtualHost a\nDocumentRoot a\n/VirtualHost\n"
                  "VirtualHost b\nDocumentRoot b\ncompress off\n/VirtualHost\n"
                  "/NewServer\n"
                  "NewServer *\nport 81\nCompress Off\n"
                  "VirtualHost c\nDocumentRoot c\n/VirtualHost\n"
                  "VirtualHost d\nDocumentRoot d\nCompress On\n/VirtualHost\n"
                  "/NewServer\n",
                  config),
            "");
  ASSERT_EQ(config.serverBlocks.size(), 2u);
  const ServerBlock& first = config.serverBlocks.front();
  const ServerBlock& second = config.serverBlocks.back();
  EXPECT_TRUE(CompressEnabled(config, &first, &first.virtualHosts[0]));
  EXPECT_FALSE(CompressEnabled(config, &first, &first.virtualHosts[1]));
  EXPECT_FALSE(CompressEnabled(config, &second, &second.virtualHosts[0]));
  EXPECT_TRUE(CompressEnabled(config, &second, &second.virtualHosts[1]));
  // With no block and no host, the test expects the global value, which is On here.
  EXPECT_TRUE(CompressEnabled(config, nullptr, nullptr));
}

// The sizes keep the numbers as written: CompressMinSize 0 is accepted, and CompressCacheSize is
// held in megabytes.
TEST(CompressConfigTest, SettingsAreStored) {
  ServerConfig config;
  EXPECT_EQ(Parse("CompressTypes text/html application/json\n"
                  "CompressTypes image/svg+xml  text/*\n"
                  "CompressMinSize 0\n"
                  "CompressCache cache/compressed\n"
                  "CompressCacheSize 250\n",
                  config),
            "");
  // The second CompressTypes line adds to the first instead of replacing it, and the double space
  // between its two types separates them like a single one.
  EXPECT_EQ(config.compressTypes,
            (std::vector<std::string>{"text/html", "application/json", "image/svg+xml", "text/*"}));
  EXPECT_EQ(config.compressMinSize, 0u);
  EXPECT_EQ(config.compressCache, "cache/compressed");
  EXPECT_EQ(config.compressCacheSizeMb, 250);
}

// Mistakes are reported with their line; the line, or the word, is left out.
TEST(CompressConfigTest, MistakesAreReported) {
  // line holds __LINE__ of the row so a failing message points at the row in the table.
  struct Case {
    int line;
    const char* text;
    const char* printed;
  };
  const Case cases[] = {
      {__LINE__, "Compress Yes\n", "Error Line[1]: Compress must be On or Off\r\n"},
      {__LINE__, "Compress\n", "Error Line[1]: You must give a value for Compress \r\n"},
      {__LINE__, "NewServer *\nCompress maybe\n", "Error Line[2]: Compress must be On or Off\r\n"},
      {__LINE__, "CompressMinSize -1\n",
       "Error Line[1]: CompressMinSize -1 is out of range (0 to 2147483647); the line is ignored\r\n"},
      {__LINE__, "CompressMinSize 1k\n", "Error Line[1]: CompressMinSize 1k is not a whole number; the line is ignored\r\n"},
      {__LINE__, "CompressCacheSize 0\n",
       "Error Line[1]: CompressCacheSize 0 is out of range (1 to 1048576); the line is ignored\r\n"},
      {__LINE__, "CompressTypes text/html html */* text/ /json\n",
       "Error Line[1]: CompressTypes html is not a MIME type (type/subtype or type/*); it is left out\r\n"
       "Error Line[1]: CompressTypes */* is not a MIME type (type/subtype or type/*); it is left out\r\n"
       "Error Line[1]: CompressTypes text/ is not a MIME type (type/subtype or type/*); it is left out\r\n"
       "Error Line[1]: CompressTypes /json is not a MIME type (type/subtype or type/*); it is left out\r\n"},
      {__LINE__, "NewServer *\nCompressCache x\n", "Error Line[2]: Can't use CompressCache in <NewServer *>\r\n"},
      {__LINE__, "CompressCache\n", "Error Line[1]: You must give a value for CompressCache \r\n"},
  };
  // Each row uses a fresh configuration and checks that every setting still has its default, so a
  // reported line changes nothing. Compress is accepted only as On or Off. CompressMinSize must be
  // 0 to 2147483647 and CompressCacheSize 1 to 1048576. CompressCache may be given only outside
  // every block.
  for (const Case& c : cases) {
    ServerConfig config;
    EXPECT_EQ(Parse(c.text, config), c.printed) << "case at line " << c.line;
    EXPECT_FALSE(config.compress) << "case at line " << c.line;
    EXPECT_EQ(config.compressMinSize, 1024u) << "case at line " << c.line;
    EXPECT_EQ(config.compressCache, "") << "case at line " << c.line;
    EXPECT_EQ(config.compressCacheSizeMb, kDefaultCompressCacheSizeMb) << "case at line " << c.line;
  }
  ServerConfig config;
  // The result is only text/html, not the defaults plus text/html. So a CompressTypes line
  // replaces the default list, and a word that is not a MIME type is dropped on its own while the
  // valid words on its line are kept.
  Parse("CompressTypes text/html html\n", config);
  EXPECT_EQ(config.compressTypes, std::vector<std::string>{"text/html"});
}

// Matching ignores case and any parameters after ';'. A type must match whole: application/jsonx
// and textual/html are refused, and so are a bare word and an empty string.
TEST(CompressConfigTest, CompressibleTypes) {
  const std::vector<std::string> defaults = DefaultCompressTypes();
  struct Case {
    const char* type;
    bool compressible;
  };
  const Case cases[] = {
      {"text/html", true},  {"text/css; charset=utf-8", true}, {"TEXT/Plain", true},
      {"application/json", true}, {"application/javascript;charset=UTF-8", true},
      {"image/svg+xml", true},     {"application/wasm", true},  {"application/xml", true},
      {"image/png", false},        {"application/zip", false}, {"application/octet-stream", false},
      {"text", false},             {"", false},                {"application/jsonx", false},
      {"textual/html", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCompressibleType(defaults, c.type), c.compressible) << c.type;
  EXPECT_FALSE(IsCompressibleType({"text/html"}, "text/plain"));
  EXPECT_TRUE(IsCompressibleType({"application/*"}, "application/zip"));
}

// The access file sits beside page.html, which itself is never created. ReadAccessFile returns
// flag bits: ACCESS_LIST | ACCESS_NOCOMPRESS when both options appear, and 0 for an option word it
// does not know.
TEST(CompressConfigTest, AccessFileTurnsCompressionOff) {
  // Starts from a default global configuration so nothing set by an earlier test carries over; the
  // default access file name is access.txt, the name written below.
  serverConfig = ServerConfig{};
  ScratchDir dir;
  const std::string page = dir.Root() + "/page.html";
  // A '#' comment after the option is ignored, as it is in the main configuration file.
  dir.Write("access.txt", "Options list\nOptions NoCompress # secrets beside what a client sends\n");
  EXPECT_EQ(ReadAccessFile(page.c_str()), ACCESS_LIST | ACCESS_NOCOMPRESS);
  dir.Write("access.txt", "Options nocompression\n");
  EXPECT_EQ(ReadAccessFile(page.c_str()), 0u);
}

}  // namespace
}  // namespace halbek

// The FastCGI directives: where they apply, what they take, what they refuse.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/config.h"
#include "config/parser.h"

namespace halbek {
namespace {

// Parses text as a configuration file (no start-up checks); the console output.
std::string Parse(const std::string& text, ServerConfig& config) {
  // A fixed template is turned into a fresh directory in place. If that fails, the returned
  // message cannot equal any expected console output, so the case fails instead of writing to a
  // bad path.
  char dir[] = "/tmp/halbek-fcgi-config-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "no temporary directory";
  const std::string path = std::string(dir) + "/halbek.ini";
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  // Flushes every C stream before fd 1 is redirected, so text buffered earlier by the test run is
  // not written into the capture file.
  std::fflush(nullptr);
  char outPath[] = "/tmp/halbek-fcgi-out-XXXXXX";
  // mkstemp opens the capture file and unlink removes its name at once. The open descriptor keeps
  // it alive until close, so nothing is left behind.
  const int out = mkstemp(outPath);
  unlink(outPath);
  // Saves the real stdout, then points fd 1 at the capture file. Everything ParseConfigFile prints
  // to stdout lands there.
  const int saved = dup(STDOUT_FILENO);
  dup2(out, STDOUT_FILENO);
  // Even files with refused lines must return 0. A bad directive is reported on the console and
  // the line is ignored, but the parse itself does not fail.
  EXPECT_EQ(ParseConfigFile(path.c_str(), config, StartupChecks::Skip), 0);
  // This second flush must come before dup2 restores fd 1. Otherwise the parser's buffered output
  // would later go to the real stdout and the capture would be empty.
  std::fflush(nullptr);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string output;
  // Writing moved the file offset to the end, so it is rewound before the output is read back.
  lseek(out, 0, SEEK_SET);
  char buffer[4096];
  // Reads until read returns 0 at the end, or -1 on error.
  for (ssize_t got; (got = read(out, buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(got));
  close(out);
  // The file is removed before the directory, because rmdir only removes an empty directory.
  unlink(path.c_str());
  rmdir(dir);
  return output;
}

// The entries as "ext=address" words: the process-wide ones, then "|" and
// the first block's.
std::string Entries(const ServerConfig& config) {
  // With no blocks, no "|" is written: ".php=unix:/a " alone. With a block, ".php=localhost:9000 "
  // + "|" + " .php=unix:/b.sock" gives ".php=localhost:9000 | .php=unix:/b.sock".
  std::string text;
  for (const FastCgiEntry& entry : config.fastcgi) text += entry.extension + "=" + entry.address + " ";
  if (!config.serverBlocks.empty()) {
    text += "|";
    for (const FastCgiEntry& entry : config.serverBlocks.front().fastcgi) {
      text += " " + entry.extension + "=" + entry.address;
    }
  }
  return text;
}

// Each refused line adds no entry, and its error names the 1-based line. A port of 0 or 65536, an
// empty host, a bare IPv6 address without brackets and a 108-character path after "unix:" are all
// refused.
TEST(ParseFastCgi, ExtensionAndAddressAtServerLevelAndPerBlock) {
  struct {
    int line;
    std::string text;
    std::string entries;
    std::string output;
  } cases[] = {
      {__LINE__, "FastCGI .php unix:/run/php/fpm.sock\n", ".php=unix:/run/php/fpm.sock ", ""},
      {__LINE__, "fastcgi .php 127.0.0.1:9000\nFastCGI .fcgi [::1]:9001\n",
       ".php=127.0.0.1:9000 .fcgi=[::1]:9001 ", ""},
      {__LINE__, "FastCGI .php localhost:9000\nNewServer *\nport 80\nFastCGI .php unix:/b.sock\n/NewServer\n",
       ".php=localhost:9000 | .php=unix:/b.sock", ""},
      {__LINE__, "FastCGI\n", "", "Error Line[1]: You must give a value for FastCGI \r\n"},
      {__LINE__, "FastCGI .php\n", "",
       "Error Line[1]: FastCGI needs an extension and one address (unix:/path or host:port); the line is ignored\r\n"},
      {__LINE__, "FastCGI .php unix:/a unix:/b\n", "",
       "Error Line[1]: FastCGI needs an extension and one address (unix:/path or host:port); the line is ignored\r\n"},
      {__LINE__, "FastCGI php unix:/a\nFastCGI .a.b unix:/a\nFastCGI . unix:/a\n", "",
       "Error Line[1]: FastCGI extension php must be a '.' and a name; the line is ignored\r\n"
       "Error Line[2]: FastCGI extension .a.b must be a '.' and a name; the line is ignored\r\n"
       "Error Line[3]: FastCGI extension . must be a '.' and a name; the line is ignored\r\n"},
      {__LINE__, "FastCGI .php unix:\nFastCGI .php host\nFastCGI .php host:0\nFastCGI .php host:65536\n"
                 "FastCGI .php :9000\nFastCGI .php ::1:9000\nFastCGI .php host:+80\n", "",
       "Error Line[1]: FastCGI address unix: must be unix:/path or host:port; the line is ignored\r\n"
       "Error Line[2]: FastCGI address host must be unix:/path or host:port; the line is ignored\r\n"
       "Error Line[3]: FastCGI address host:0 must be unix:/path or host:port; the line is ignored\r\n"
       "Error Line[4]: FastCGI address host:65536 must be unix:/path or host:port; the line is ignored\r\n"
       "Error Line[5]: FastCGI address :9000 must be unix:/path or host:port; the line is ignored\r\n"
       "Error Line[6]: FastCGI address ::1:9000 must be unix:/path or host:port; the line is ignored\r\n"
       "Error Line[7]: FastCGI address host:+80 must be unix:/path or host:port; the line is ignored\r\n"},
      {__LINE__, "FastCGI .php unix:/" + std::string(107, 's') + "\n", "",
       "Error Line[1]: FastCGI address unix:/" + std::string(107, 's') +
           " must be unix:/path or host:port; the line is ignored\r\n"},
  };
  // Each case parses into a fresh ServerConfig, so entries from one case cannot leak into the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ServerConfig config;
    EXPECT_EQ(Parse(c.text, config), c.output);
    EXPECT_EQ(Entries(config), c.entries);
  }
}

// FastCGIIndex is allowed both process-wide and per block. FastCGIMaxConnections is only accepted
// outside a block; inside one it is refused with its own message.
TEST(ParseFastCgi, IndexAndMaxConnections) {
  struct {
    int line;
    std::string text;
    std::string index;       // process-wide
    std::string blockIndex;  // the first block's
    int maxConnections;
    std::string output;
  } cases[] = {
      {__LINE__, "", "", "", 0, ""},
      {__LINE__, "FastCGIIndex index.php\nFastCGIMaxConnections 8\n", "index.php", "", 8, ""},
      {__LINE__, "NewServer *\nFastCGIIndex doku.php\n/NewServer\n", "", "doku.php", 0, ""},
      {__LINE__, "FastCGIIndex a/index.php\nFastCGIIndex .php\nFastCGIIndex\n", "", "", 0,
       "Error Line[1]: FastCGIIndex a/index.php must be one file name; the line is ignored\r\n"
       "Error Line[2]: FastCGIIndex .php must be one file name; the line is ignored\r\n"
       "Error Line[3]: You must give a value for FastCGIIndex \r\n"},
      {__LINE__, "FastCGIMaxConnections 0\nFastCGIMaxConnections x\n", "", "", 0,
       "Error Line[1]: FastCGIMaxConnections 0 is out of range (1 to 2147483647); the line is ignored\r\n"
       "Error Line[2]: FastCGIMaxConnections x is not a whole number; the line is ignored\r\n"},
      {__LINE__, "NewServer *\nFastCGIMaxConnections 4\n", "", "", 0,
       "Error Line[2]: Can't use FastCGIMaxConnections in <NewServer *>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ServerConfig config;
    EXPECT_EQ(Parse(c.text, config), c.output);
    EXPECT_EQ(config.fastcgiIndex, c.index);
    // The empty check keeps front() from being called on a configuration without blocks.
    EXPECT_EQ(config.serverBlocks.empty() ? "" : config.serverBlocks.front().fastcgiIndex, c.blockIndex);
    EXPECT_EQ(config.fastcgiMaxConnections, c.maxConnections);
  }
}

TEST(ParseFastCgi, SpawnTakesAnExtensionAProgramAndACount) {
  constexpr char kRefused[] =
      "needs an extension, a program and a count from 1 to 64; the line is ignored\r\n";
  struct {
    int line;
    std::string text;
    // The count is the last word, and the program is everything between the extension and the
    // count, trimmed. So "/opt/php/php-cgi -d x=1  64" yields program "/opt/php/php-cgi -d x=1"
    // and count 64.
    std::string spawned;  // "ext|program|count" of each entry, process-wide then the first block's
    std::string output;
  } cases[] = {
      {__LINE__, "FastCGISpawn .php php-cgi 4\n", ".php|php-cgi|4 ", ""},
      {__LINE__, "FastCGISpawn .php /opt/php/php-cgi -d x=1  64\nNewServer *\nFastCGISpawn .fcgi own 1\n/NewServer\n",
       ".php|/opt/php/php-cgi -d x=1|64 .fcgi|own|1 ", ""},
      {__LINE__, "FastCGISpawn .php php-cgi\n", "", std::string("Error Line[1]: FastCGISpawn ") + kRefused},
      {__LINE__, "FastCGISpawn .php 4\n", "", std::string("Error Line[1]: FastCGISpawn ") + kRefused},
      {__LINE__, "FastCGISpawn .php php-cgi 0\nFastCGISpawn .php php-cgi 65\n", "",
       std::string("Error Line[1]: FastCGISpawn ") + kRefused + "Error Line[2]: FastCGISpawn " + kRefused},
      {__LINE__, "FastCGISpawn php php-cgi 2\n", "",
       "Error Line[1]: FastCGISpawn extension php must be a '.' and a name; the line is ignored\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ServerConfig config;
    EXPECT_EQ(Parse(c.text, config), c.output);
    std::string spawned;
    const auto add = [&spawned](const FastCgiEntry& entry) {
      // A spawned entry names a program to run, so its address stays empty.
      EXPECT_TRUE(entry.address.empty());
      spawned += entry.extension + "|" + entry.program + "|" + std::to_string(entry.spawnCount) + " ";
    };
    for (const FastCgiEntry& entry : config.fastcgi) add(entry);
    // Every block is walked, not only the first, though the cases here use at most one.
    for (const ServerBlock& block : config.serverBlocks) {
      for (const FastCgiEntry& entry : block.fastcgi) add(entry);
    }
    EXPECT_EQ(spawned, c.spawned);
  }
}

}  // namespace
}  // namespace halbek

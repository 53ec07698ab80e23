// Arbitrary files through the configuration parser into a fresh model, and the
// same bytes through the MIME type loader and lookup. The console output of
// both goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/mime_types.h"
#include "config/parser.h"
#include "require.h"

namespace {

using namespace halbek;

// mkstemp in LLVMFuzzerInitialize rewrites the XXXXXX in this array in place, so from then on it
// holds the real path that WriteFile, RemoveFile and both loaders use for every input.
char filePath[] = "/tmp/halbek-fuzz-config-XXXXXX";

void RemoveFile() { ::unlink(filePath); }

void WriteFile(const std::uint8_t* data, std::size_t size) {
  // There is no O_CREAT, so the file must already exist from mkstemp. O_TRUNC makes sure a shorter
  // input leaves no bytes behind from the previous one.
  const int fd = ::open(filePath, O_WRONLY | O_TRUNC | O_CLOEXEC);
  Require(fd >= 0, "open the input file");
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at the offset reached. An empty
  // input writes nothing and leaves an empty file.
  while (done < size) {
    const ssize_t written = ::write(fd, data + done, size - done);
    Require(written > 0, "write the input file");
    done += static_cast<std::size_t>(written);
  }
  ::close(fd);
}

void CheckModel(const ServerConfig& config) {
  // Every string in the parsed model must stay strictly below its size constant. An input that
  // stretches a field to the full width fails the run.
  Require(config.serverRoot.size() < kServerRootSize, "serverRoot width");
  Require(config.errorFiles.size() < kFieldSize, "errorFiles width");
  Require(config.defaultType.size() < kFieldSize, "defaultType width");
  Require(config.typesConfig.size() < kFieldSize, "typesConfig width");
  Require(config.accessFileName.size() < kFieldSize, "accessFileName width");
  for (const AliasEntry& entry : config.aliases) {
    Require(entry.alias.size() < kFieldSize && entry.path.size() < kFieldSize, "alias width");
  }
  for (const HandlerEntry& entry : config.handlers) {
    Require(entry.handler.size() < kFieldSize && entry.extension.size() < kFieldSize, "handler width");
  }
  for (const FilterEntry& entry : config.filters) {
    Require(entry.libraryPath.size() < kFieldSize, "filter width");
  }
  for (const ServerBlock& block : config.serverBlocks) {
    Require(block.address.size() < kAddressSize, "address width");
    Require(block.serverLog.size() < kServerLogSize, "serverLog width");
    // Directory index names must have come out split on blanks: none may still hold a space or a
    // tab.
    for (const std::string& name : block.directoryIndex) {
      Require(name.find_first_of(" \t") == std::string::npos, "index name with a blank");
    }
    for (const VirtualHost& host : block.virtualHosts) {
      Require(host.hostName.size() < kFieldSize && host.documentRoot.size() < kFieldSize,
              "virtual host width");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The file is closed at once because WriteFile opens it again for each input.
  const int fd = ::mkstemp(filePath);
  Require(fd >= 0, "mkstemp");
  ::close(fd);
  std::atexit(RemoveFile);
  // Standard output is pointed at /dev/null through dup2, so console output from the parser and
  // the loader is thrown away for every input.
  const int null = ::open("/dev/null", O_WRONLY);
  Require(null >= 0 && ::dup2(null, STDOUT_FILENO) == STDOUT_FILENO, "silence stdout");
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteFile(data, size);

  ServerConfig config;
  // Any bytes at all must give a parse result of 0. A nonzero result fails the run rather than
  // being skipped.
  Require(ParseConfigFile(filePath, config) == 0, "parse result");
  CheckModel(config);

  // A separate fresh ServerConfig keeps the MIME entries apart from the parsed model.
  // LoadMimeTypes' return value is not checked.
  ServerConfig types;
  LoadMimeTypes(filePath, types);
  for (const MimeTypeEntry& entry : types.mimeTypes) {
    Require(entry.extension.size() < kFieldSize && entry.contentType.size() < kContentTypeSize,
            "MIME entry width");
  }
  // The buffer is heap-allocated at exactly kContentTypeSize, so a sanitizer reports any lookup
  // that writes past it.
  auto contentType = std::make_unique<char[]>(kContentTypeSize);
  // The names cover a plain extension, a path with an uppercase extension, no dot, a trailing dot,
  // a leading dot only, and two dots.
  static const char* const kNames[] = {"index.html", "/a/b.TXT", "noextension", "x.", ".hidden",
                                       "archive.tar.gz"};
  for (const char* name : kNames) {
    GetMineType(name, contentType.get(), types);
    // strnlen below the size means a NUL lies inside the buffer, whatever the lookup wrote.
    Require(strnlen(contentType.get(), kContentTypeSize) < kContentTypeSize, "content type width");
  }
  return 0;
}

#include "content/access_file.h"

#include <cstring>
#include <string_view>

#include "config/config.h"
#include "config/parser.h"
#include "config/ascii.h"
#include "platform/file.h"

namespace halbek {
namespace {

constexpr std::size_t kAccessFilePathSize = 4096;

// The bit one "Options" value switches on; the value is compared whole.
std::uint32_t OptionBit(std::string_view value) {
  if (EqualsIgnoreCase(value, "Includes")) return ACCESS_INCLUDES;
  if (EqualsIgnoreCase(value, "cgi")) return ACCESS_CGI;
  if (EqualsIgnoreCase(value, "list")) return ACCESS_LIST;
  if (EqualsIgnoreCase(value, "nocompress")) return ACCESS_NOCOMPRESS;
  return 0;
}

}  // namespace

std::uint32_t ReadAccessFile(const char* path) {
  if (path == nullptr) return 0;
  // Only the target's own directory counts, never the ones above it.
  const std::string_view target(path);
  const std::size_t slash = target.rfind('/');
  const std::size_t directoryLength = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string& name = Config().accessFileName;
  if (directoryLength + name.size() >= kAccessFilePathSize) return 0;
  char filePath[kAccessFilePathSize];
  std::memcpy(filePath, path, directoryLength);
  std::memcpy(filePath + directoryLength, name.c_str(), name.size() + 1);

  // Opened as an entry: the open-file cache keeps the file and its bytes, so
  // that a script's directory costs no open and no read per request.
  File file;
  if (file.OpenEntry(filePath) != 0) return 0;
  char text[kAccessFileReadSize + 1];
  const long count = file.Read(text, kAccessFileReadSize);
  if (count <= 0) return 0;
  text[count] = '\0';

  std::uint32_t flags = 0;
  char keyword[kSplitBufferSize];
  char value[kSplitBufferSize];
  for (char* line = text; *line != '\0';) {
    char* end = std::strchr(line, '\n');
    char* next = end != nullptr ? end + 1 : line + std::strlen(line);
    if (end != nullptr) *end = '\0';
    if (SplitConfigLine(line, keyword, value) == 1 && EqualsIgnoreCase(keyword, "Options")) {
      flags |= OptionBit(value);
    }
    line = next;
  }
  return flags;
}

}  // namespace halbek

/*
 * Loads the extension-to-content-type table from a text file, one "extension type" pair per line,
 * through the shared line splitter, and answers lookups from it. LoadMimeTypes appends to
 * config.mimeTypes, so the table must be loaded before GetMineType is asked. GetMineType takes the
 * name's last dot and scans the entries in file order; the first whose extension matches in any
 * case wins. CharsetFor decides whether DefaultCharset goes with a text type.
 */
#include "config/mime_types.h"

#include <cstring>
#include <string>

#include "config/ascii.h"
#include "config/parser.h"
#include "platform/console.h"
#include "platform/file.h"

namespace halbek {
namespace {


void Answer(const std::string& text, char* contentType) {
  // Copies at most kContentTypeSize - 1 bytes and always terminates the answer.
  std::size_t length = text.size() < kContentTypeSize - 1 ? text.size() : kContentTypeSize - 1;
  std::memcpy(contentType, text.data(), length);
  contentType[length] = '\0';
}

}  // namespace

int LoadMimeTypes(const char* fileName, ServerConfig& config) {
  std::string text;
  // Only a failed open stops the load; after a failed read, the lines read so far are still
  // loaded.
  if (ReadTextFile(fileName, text) == -1) {
    ErrorWrite("Error: Could not open config file");
    return -1;
  }

  char extension[kSplitBufferSize];
  char contentType[kSplitBufferSize];
  char* cursor = text.data();
  char* end = cursor + text.size();
  while (cursor < end) {
    // Each '\n' becomes a NUL in place; a last line without one ends at the string's own NUL.
    char* lineEnd = static_cast<char*>(std::memchr(cursor, '\n', end - cursor));
    if (lineEnd == nullptr) lineEnd = end;
    *lineEnd = '\0';
    // Lines wider than an entry's fields are skipped rather than cut.
    if (SplitConfigLine(cursor, extension, contentType) == 1 &&
        std::strlen(extension) < kFieldSize && std::strlen(contentType) < kContentTypeSize) {
      config.mimeTypes.push_back({extension, contentType});
    }
    cursor = lineEnd + 1;
  }
  return 0;
}

void GetMineType(const char* fileName, char* contentType, const ServerConfig& config) {
  contentType[0] = '\0';
  if (fileName == nullptr) {
    ConsolePrintf("GetMineType - lpFileName == NULL\r\n");
    Answer(config.defaultType, contentType);
    return;
  }
  // The dot is part of the compared text: "site.tar.gz" looks up ".gz", and a name without a dot
  // gets defaultType.
  const char* extension = std::strrchr(fileName, '.');
  if (extension != nullptr) {
    for (const MimeTypeEntry& entry : config.mimeTypes) {
      if (EqualsIgnoreCase(entry.extension, extension)) {
        Answer(entry.contentType, contentType);
        return;
      }
    }
  }
  Answer(config.defaultType, contentType);
}

std::string_view CharsetFor(std::string_view contentType, const ServerConfig& config) {
  // "text/html" gets the default charset; "text/html; charset=utf-8" gets none.
  if (config.defaultCharset.empty() || contentType.size() < 5 ||
      !EqualsIgnoreCase(contentType.substr(0, 5), "text/")) {
    return {};
  }
  for (std::size_t at = contentType.find(';'); at != std::string_view::npos;
       at = contentType.find(';', at + 1)) {
    const std::string_view parameter = TrimBlanks(contentType.substr(at + 1));
    if (parameter.size() >= 8 && EqualsIgnoreCase(parameter.substr(0, 8), "charset=")) return {};
  }
  return config.defaultCharset;
}

}  // namespace halbek

/*
 * Finds a precompressed sibling of a static file (path.br, then path.gz) and decides whether the
 * client's Accept-Encoding takes its coding. FindPrecompressed builds each sibling name in a local
 * buffer, opens it and keeps it only if IsUsable finds a regular entry not older than the
 * original. It then asks AcceptsCoding, which splits the header into items and hands each item's
 * parameters to QualityAboveZero.
 */
#include "content/precompressed.h"

#include <cstring>

#include "config/ascii.h"
#include "config/config.h"

namespace halbek {

namespace {

struct Sibling {
  std::string_view suffix;
  std::string_view coding;
};
// In the order of preference.
constexpr Sibling kSiblings[] = {{".br", "br"}, {".gz", "gzip"}};

// The q of one list item ("gzip;q=0.5"): 1 without one; 0 for "q=0", "q=0.",
// "q=0.0" and the like, else above 0. A malformed q counts as 0.
bool QualityAboveZero(std::string_view parameters) {
  // Parameters are split at ';' and trimmed, and any parameter other than q is skipped, so the
  // first q settles the result.
  while (!parameters.empty()) {
    const std::size_t semicolon = parameters.find(';');
    const std::string_view parameter = TrimBlanks(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? std::string_view{} : parameters.substr(semicolon + 1);
    if (parameter.size() < 2 || AsciiLower(parameter[0]) != 'q' ||
        TrimBlanks(parameter.substr(1)).substr(0, 1) != "=") {
      continue;
    }
    const std::string_view value = TrimBlanks(TrimBlanks(parameter.substr(1)).substr(1));
    // Example: "q=0.5" gives value "0.5", which starts with '0' and holds only digits and dots,
    // and a '5' is found, so the result is true; "q=0.00" gives false, and "q=2" is malformed and
    // counts as 0.
    if (value.empty() || (value[0] != '0' && value[0] != '1')) return false;
    for (char c : value.substr(1)) {
      if (c != '.' && (c < '0' || c > '9')) return false;
    }
    return value.find_first_of("123456789") != std::string_view::npos;
  }
  return true;
}

bool IsUsable(const FileAttributes& sibling, const FileAttributes& original) {
  if (sibling.directory || sibling.system || sibling.hidden || sibling.readOnly) return false;
  // When the seconds are equal the nanoseconds decide, so a sibling written in the same instant
  // still counts as current.
  return sibling.lastWriteTime > original.lastWriteTime ||
         (sibling.lastWriteTime == original.lastWriteTime &&
          sibling.lastWriteNanoseconds >= original.lastWriteNanoseconds);
}

}  // namespace

bool AcceptsCoding(std::string_view acceptEncoding, std::string_view coding) {
  int wildcard = -1;  // -1: no "*"; 0 or 1: its q is above 0
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    const std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);
    const std::size_t semicolon = item.find(';');
    std::string_view name = TrimBlanks(item.substr(0, semicolon));
    const std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view{} : item.substr(semicolon + 1);
    if (EqualsIgnoreCase(name, "x-gzip")) name = "gzip";
    // A named coding settles the answer at once, even after a "*"; for example "gzip;q=0, *"
    // refuses gzip, and the wildcard only decides when the coding is never named.
    if (EqualsIgnoreCase(name, coding)) return QualityAboveZero(parameters);
    if (name == "*") wildcard = QualityAboveZero(parameters) ? 1 : 0;
  }
  return wildcard == 1;
}

Precompressed FindPrecompressed(const Request& request, const char* path,
                                const FileAttributes& original, File& sibling,
                                FileAttributes& siblingAttributes) {
  Precompressed found;
  if (!Config().precompressed || original.system || VersionMajor(request.version) == 0 ||
      (request.method != kMethodGet && request.method != kMethodHead)) {
    return found;
  }
  const std::size_t length = std::strlen(path);
  // The longest suffix is three bytes, and one more byte holds the terminator.
  if (length + 4 > kMappedPathSize) return found;
  char name[kMappedPathSize];
  std::memcpy(name, path, length);
  for (const Sibling& candidate : kSiblings) {
    std::memcpy(name + length, candidate.suffix.data(), candidate.suffix.size());
    name[length + candidate.suffix.size()] = '\0';
    File file;
    FileAttributes attributes;
    if (file.OpenEntry(name) != 0 || !file.GetAttributes(attributes) || !IsUsable(attributes, original)) {
      continue;
    }
    // This is set before the coding check, so a sibling the client refuses still marks the answer
    // as varying.
    found.hasSibling = true;
    if (request.acceptEncoding == nullptr || !AcceptsCoding(request.acceptEncoding, candidate.coding)) {
      continue;
    }
    sibling = std::move(file);
    siblingAttributes = attributes;
    found.coding = candidate.coding;
    return found;
  }
  return found;
}

}  // namespace halbek

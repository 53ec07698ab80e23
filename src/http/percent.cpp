/*
 * Decodes the percent-escapes of an incoming request path and writes paths and queries back out
 * with uppercase %XX escapes; the decoder refuses an escape that is cut short or not hex.
 */
#include "http/percent.h"

namespace halbek {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsPlainPathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

bool DecodeRequestPath(std::string_view path, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // An escape needs two bytes after '%': "%4" at the path's end leaves low at -1 and fails,
    // while "%41" gives 4*16+1 = 65, an 'A'.
    const int high = i + 2 < path.size() ? HexValue(path[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(path[i + 2]) : -1;
    if (low < 0) return false;
    const char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '/' || decoded == '\0') return false;
    out.push_back(decoded);
    // Passes the two hex digits; the loop's ++i then moves past the escape.
    i += 2;
  }
  return true;
}

namespace {

void AppendEscape(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  out.push_back('%');
  // High nibble first: a blank (0x20) becomes "%20", a byte 0xE9 "%E9".
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

}  // namespace

void AppendEncodedPath(std::string& out, std::string_view path) {
  for (char c : path) {
    if (IsPlainPathCharacter(c)) {
      out.push_back(c);
    } else {
      AppendEscape(out, c);
    }
  }
}

void AppendEncodedQuery(std::string& out, std::string_view query) {
  for (char c : query) {
    const auto byte = static_cast<unsigned char>(c);
    // '%', '?', '&' and '=' pass unchanged, so escapes already in the query stay as they came.
    if (byte <= ' ' || byte >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' ||
        c == '\\' || c == '`') {
      AppendEscape(out, c);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace halbek

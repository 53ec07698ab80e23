// Arbitrary request paths through the percent decoder, CheckUriSafety and
// MapRequestPath over a small fixed tree; a mapped path must name an existing
// entry inside the server root that no refusal rule covers. The decoder must
// refuse exactly the malformed escapes and encoded separators and NULs, and
// the path encoder must give back what it was given.
// Input: byte 0 picks the Host value (bits 0-1) and the version (bits 2-3);
// the rest, up to a NUL, is the path.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "content/access_file.h"
#include "content/routing.h"
#include "http/percent.h"
#include "require.h"

namespace {

using namespace halbek;

std::string root;      // ends with '/'
std::string realRoot;  // the root with links resolved, ending with '/'
ServerBlock block;

void MakeDirectory(const std::string& path) { Require(::mkdir(path.c_str(), 0755) == 0, "mkdir"); }

void MakeFile(const std::string& path, const char* text, mode_t mode = 0644) {
  FILE* file = std::fopen(path.c_str(), "w");
  Require(file != nullptr, "create a tree file");
  std::fputs(text, file);
  std::fclose(file);
  Require(::chmod(path.c_str(), mode) == 0, "chmod");
}

void RemoveTree() {
  const std::string command = "rm -rf '" + root + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root.c_str());
}

bool Allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80 || (c != '\0' && std::strchr("_-.+/%\t ", c) != nullptr);
}

// The component's name up to its first '.', less trailing blanks, is a device
// name in any case: CON, AUX, PRN, NUL, or COM and LPT with one digit 0-9 or
// a superscript 1, 2 or 3 (UTF-8, or the single ANSI byte).
bool NamesDevice(std::string_view component) {
  std::string name(component.substr(0, component.find('.')));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (name == "CON" || name == "AUX" || name == "PRN" || name == "NUL") return true;
  if (name.rfind("COM", 0) != 0 && name.rfind("LPT", 0) != 0) return false;
  const std::string number = name.substr(3);
  static const char* const kNumbers[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                         "\xC2\xB9", "\xC2\xB2", "\xC2\xB3", "\xB9", "\xB2", "\xB3"};
  for (const char* n : kNumbers) {
    if (number == n) return true;
  }
  return false;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// What the decoder must refuse, written out plainly.
bool BadEscape(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    if (i + 2 >= raw.size() || !IsHex(raw[i + 1]) || !IsHex(raw[i + 2])) return true;
    const std::string escape(raw.substr(i + 1, 2));
    const long value = std::strtol(escape.c_str(), nullptr, 16);
    if (value == '/' || value == 0) return true;
    i += 2;
  }
  return false;
}

// What CheckUriSafety must refuse, written out plainly.
bool Refused(std::string_view uri) {
  if (uri.empty() || uri.find("..") != std::string_view::npos) return true;
  for (char c : uri) {
    if (!Allowed(c)) return true;
  }
  std::size_t at = 0;
  while (at <= uri.size()) {
    std::size_t end = uri.find('/', at);
    if (end == std::string_view::npos) end = uri.size();
    const std::string_view component = uri.substr(at, end - at);
    // A trailing dot or blank is dropped by Windows: such a name opens another file.
    if (!component.empty() &&
        (component.back() == '.' || component.back() == ' ' || NamesDevice(component))) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tree[] = "/tmp/halbek-fuzz-tree-XXXXXX";
  Require(::mkdtemp(tree) != nullptr, "mkdtemp");
  root = std::string(tree) + "/";
  std::atexit(RemoveTree);
  MakeDirectory(root + "www");
  MakeFile(root + "www/index.html", "home");
  MakeFile(root + "www/ro.txt", "read only", 0444);
  MakeFile(root + "www/.hidden", "hidden");
  MakeFile(root + "www/access.txt", "Options cgi\n");
  MakeDirectory(root + "www/sub");
  MakeFile(root + "www/sub/a.txt", "a");
  MakeFile(root + "www/sub/index.htm", "sub index");
  MakeDirectory(root + "www/empty");
  MakeDirectory(root + "www/.git");
  MakeFile(root + "www/.git/config", "secret");
  MakeDirectory(root + "alt");
  MakeFile(root + "alt/b.txt", "b");
  MakeDirectory(root + "icons");
  MakeFile(root + "icons/dir.gif", "gif");
  MakeFile(root + "secret.txt", "outside every document root");

  char resolved[PATH_MAX];
  Require(::realpath(root.c_str(), resolved) != nullptr, "realpath");
  realRoot = std::string(resolved) + "/";

  serverConfig.serverRoot = root;
  serverConfig.accessFileName = "access.txt";
  serverConfig.aliases = {{"/icons/", "/icons/"}};
  block.directoryIndex[0] = "index.html";
  block.directoryIndex[1] = "index.htm";
  block.virtualHosts = {{"localhost", "www"}, {"alt", "alt"}};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kHosts[] = {nullptr, "localhost", "alt", "elsewhere"};
  static const std::uint32_t kVersions[] = {0, MakeVersion(1, 0), MakeVersion(1, 1),
                                            MakeVersion(2, 0)};
  const std::string raw(reinterpret_cast<const char*>(data) + 1,
                        strnlen(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::string uri;
  const bool decoded = DecodeRequestPath(raw, uri);
  Require(decoded != BadEscape(raw), "decoder differs from the plain rule");
  if (!decoded) return 0;
  Require(uri.find('\0') == std::string::npos, "NUL decoded");
  Require(std::count(uri.begin(), uri.end(), '/') == std::count(raw.begin(), raw.end(), '/'),
          "separator decoded");
  std::string encoded;
  AppendEncodedPath(encoded, uri);
  for (char c : encoded) {
    Require(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~/%", c) != nullptr,
            "encoded path character");
  }
  std::string again;
  Require(DecodeRequestPath(encoded, again) && again == uri, "encoding does not decode back");

  const int safety = CheckUriSafety(uri.c_str());
  Require(safety == 0 || safety == 400 || safety == 404, "safety result");
  Require((safety != 0) == Refused(uri), "safety differs from the plain rule");

  Connection connection;
  connection.server = &block;
  connection.request.host = kHosts[data[0] & 3];
  connection.request.version = kVersions[(data[0] >> 2) & 3];
  connection.request.hasUri = true;
  connection.uri = uri;
  MappedPath mapped{};
  const int result = MapRequestPath(connection, mapped);
  Require(std::memchr(mapped.data(), '\0', mapped.size()) != nullptr, "mapped path unterminated");
  if (result != 1) {
    Require(result == -1, "map result");
    const int status = connection.request.status;
    Require(status == 400 || status == 404 || status == 302, "map status");
    return 0;
  }
  Require(safety == 0, "unsafe path mapped");
  const std::string_view path(mapped.data());
  Require(path.starts_with(root), "mapped outside the root");
  Require(path.find("/.") == std::string_view::npos, "hidden entry mapped");
  Require(path.find("access.txt") == std::string_view::npos, "access file mapped");
  Require(path.find("secret") == std::string_view::npos, "file outside the document roots");
  // A directory without an index file maps to the last index name tried.
  std::string existing(path);
  if (::access(existing.c_str(), F_OK) != 0) {
    Require(path.ends_with("/index.htm"), "mapped path does not exist");
    existing.resize(existing.size() - std::strlen("index.htm"));
  }
  char resolved[PATH_MAX];
  Require(::realpath(existing.c_str(), resolved) != nullptr, "mapped directory does not exist");
  Require((std::string(resolved) + "/").starts_with(realRoot), "mapped path resolves outside the root");
  ReadAccessFile(mapped.data());
  return 0;
}

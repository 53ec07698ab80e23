#include "content/routing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "config/config.h"
#include "content/access_file.h"
#include "content/cgi.h"
#include "content/fastcgi.h"
#include "content/static_file.h"
#include "config/ascii.h"
#include "http/compress_answer.h"
#include "platform/file.h"

namespace halbek {
namespace {

// Windows device names: a component whose name up to its first '.' (blanks
// before the '.' do not count) is one of them names the device ("con",
// "Lpt1.html", "nul .txt"); "console" and "com10" do not. COM and LPT take
// one digit 0-9 or a superscript one, two or three, in UTF-8 or in the ANSI
// code page's single byte (which the file calls take as the same name).
constexpr std::array<std::string_view, 4> kReservedDeviceNames = {"CON", "AUX", "PRN", "NUL"};
constexpr std::array<std::string_view, 2> kNumberedDeviceNames = {"COM", "LPT"};
constexpr std::array<std::string_view, 6> kSuperscriptDigits = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3",
                                                                 "\xB9",     "\xB2",     "\xB3"};

bool IsDeviceName(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  for (std::string_view device : kReservedDeviceNames) {
    if (EqualsIgnoreCase(name, device)) return true;
  }
  for (std::string_view device : kNumberedDeviceNames) {
    if (name.size() <= device.size() || !EqualsIgnoreCase(name.substr(0, device.size()), device)) continue;
    const std::string_view number = name.substr(device.size());
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
    if (std::find(kSuperscriptDigits.begin(), kSuperscriptDigits.end(), number) != kSuperscriptDigits.end()) {
      return true;
    }
  }
  return false;
}

constexpr char kAllowedUriCharacters[] =
    "1234567890_-.+/%\t\t\t\t\t\t\t\t\t\t   abcdefghijklmnopqrstuvwxyz\t\t\t\t\t\t\t\t\t\t   "
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

constexpr std::array<bool, 256> MakeAllowedTable() {
  std::array<bool, 256> table{};
  for (const char* c = kAllowedUriCharacters; *c != '\0'; ++c) {
    table[static_cast<unsigned char>(*c)] = true;
  }
  // Bytes of non-ASCII names (UTF-8), which reach the path only percent-encoded.
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  return table;
}
constexpr std::array<bool, 256> kAllowedTable = MakeAllowedTable();

constexpr char kServerParsedHandler[] = "server-parsed";

// text begins with prefix, ASCII case ignored.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Refuses a component that ends in '.' or ' ' or names a device. Windows drops
// trailing dots and blanks from a name, so "run.pl. " would open run.pl and
// send the script itself rather than run it.
int CheckComponent(std::string_view component) {
  if (component.back() == '.' || component.back() == ' ') return 404;
  return IsDeviceName(component.substr(0, component.find('.'))) ? 404 : 0;
}

// A component beginning with '.' names a hidden entry on this platform; paths
// through one (/.git/config) are refused like a hidden target.
bool HasHiddenComponent(std::string_view uri) {
  for (std::size_t at = uri.find('.'); at != std::string_view::npos; at = uri.find('.', at + 1)) {
    if (at == 0 || uri[at - 1] == '/') return true;
  }
  return false;
}

// The access file's name anywhere in path. Where the file system ignores case,
// so does the search: there "ACCESS.TXT" opens the access file too.
bool ContainsAccessFileName(std::string_view path, std::string_view name) {
  if constexpr (!kFileNamesIgnoreCase) {
    return path.find(name) != std::string_view::npos;
  } else {
    for (std::size_t at = 0; at + name.size() <= path.size(); ++at) {
      if (EqualsIgnoreCase(path.substr(at, name.size()), name)) return true;
    }
    return false;
  }
}

// Appends to the zero-terminated path in a MappedPath; remembers when a piece
// did not fit, so that the request is refused instead of cut short.
class PathBuilder {
 public:
  explicit PathBuilder(MappedPath& path) : path_(path) {}

  void Append(std::string_view text) {
    if (overflow_ || length_ + text.size() >= path_.size()) {
      overflow_ = true;
      return;
    }
    std::memcpy(path_.data() + length_, text.data(), text.size());
    length_ += text.size();
    path_[length_] = '\0';
  }
  // Replaces everything after the last '/' with text.
  void ReplaceLastComponent(std::string_view text) {
    const std::string_view current(path_.data(), length_);
    const std::size_t slash = current.rfind('/');
    length_ = slash == std::string_view::npos ? 0 : slash + 1;
    path_[length_] = '\0';
    Append(text);
  }
  bool overflow() const { return overflow_; }
  std::string_view view() const { return {path_.data(), length_}; }

 private:
  MappedPath& path_;
  std::size_t length_ = 0;
  bool overflow_ = false;
};

// Picks the document root for the request: the virtual host named exactly by
// Host; else the one it names without regard to case and port (a browser sends
// "b.example:8091"); else the block's first one. 0, or the status to refuse with.
int ChooseDocumentRoot(const Connection& connection, const std::string** documentRoot) {
  if (connection.request.host == nullptr && IsVersionAbove10(connection.request.version)) return 400;
  // A block without virtual hosts has no default host to map to.
  const VirtualHost* host = RequestVirtualHost(connection);
  if (host == nullptr) return 404;
  *documentRoot = &host->documentRoot;
  return 0;
}

// Tries the block's index names in the directory mappedPath ends in.
int FindIndexFile(Connection& connection, PathBuilder& path) {
  if (connection.server == nullptr) return 1;
  for (const std::string& name : connection.server->directoryIndex) {
    if (name.empty()) break;
    path.ReplaceLastComponent(name);
    if (path.overflow()) {
      connection.request.status = 404;
      return -1;
    }
    FileAttributes attributes;
    if (GetFileAttributes(path.view().data(), attributes)) {
      const std::size_t slash = connection.uri.rfind('/');
      connection.uri.replace(slash == std::string::npos ? 0 : slash + 1, std::string::npos, name);
      return 1;
    }
  }
  return 1;
}

}  // namespace

int CheckUriSafety(const char* uri) {
  if (uri == nullptr || *uri == '\0') return 400;
  const std::string_view path(uri);
  if (path.find("..") != std::string_view::npos) return 404;
  for (char c : path) {
    if (!kAllowedTable[static_cast<unsigned char>(c)]) return 400;
  }
  std::size_t at = 0;
  while (at < path.size()) {
    if (path[at] == '/') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (const int refusal = CheckComponent(path.substr(at, end - at)); refusal != 0) return refusal;
    at = end;
  }
  return 0;
}

int MapRequestPath(Connection& connection, MappedPath& mappedPath, File* opened, bool* missing) {
  Request& request = connection.request;
  const std::string_view uri(connection.uri);
  int refusal = CheckUriSafety(request.hasUri ? connection.uri.c_str() : nullptr);
  if (refusal == 0 && HasHiddenComponent(uri)) refusal = 404;
  if (refusal != 0) {
    request.status = refusal;
    return -1;
  }

  PathBuilder path(mappedPath);
  path.Append(Config().serverRoot);
  const AliasEntry* alias = nullptr;
  for (const AliasEntry& entry : Config().aliases) {
    // Where file names ignore case, so do the prefixes that lead to them.
    if (kFileNamesIgnoreCase ? StartsWithIgnoreCase(uri, entry.alias) : uri.starts_with(entry.alias)) {
      alias = &entry;
      break;
    }
  }
  // Where the request's own part of the path begins.
  std::size_t requestPart = 0;
  if (alias != nullptr) {
    // serverRoot already ends with '/', so the target's leading '/' is dropped.
    if (!alias->path.empty()) path.Append(std::string_view(alias->path).substr(1));
    requestPart = path.view().size();
    path.Append(uri.substr(alias->alias.size()));
  } else {
    const std::string* documentRoot = nullptr;
    if (refusal = ChooseDocumentRoot(connection, &documentRoot); refusal != 0) {
      request.status = refusal;
      return -1;
    }
    path.Append(*documentRoot);
    requestPart = path.view().size();
    path.Append(uri);
  }
  if (path.overflow()) {
    request.status = 404;
    return -1;
  }

  const std::string& accessFileName = Config().accessFileName;
  if (!accessFileName.empty() && ContainsAccessFileName(path.view(), accessFileName)) {
    request.status = 404;
    return -1;
  }
  // One open and one look serve both the checks here and the sending; an
  // entry that cannot be opened is still looked at, as it always was.
  FileAttributes attributes;
  File target;
  const bool found = target.OpenEntry(mappedPath.data()) == 0
                         ? target.GetAttributes(attributes)
                         : GetFileAttributes(mappedPath.data(), attributes);
  // A hidden directory hides everything under it, as a '.' name does.
  if (!found || attributes.readOnly || attributes.hidden || attributes.system ||
      HiddenDirectoryOnPath(path.view(), requestPart)) {
    if (missing != nullptr) *missing = !found && !HiddenDirectoryOnPath(path.view(), requestPart);
    request.status = 404;
    return -1;
  }
  if (!attributes.directory) {
    if (opened != nullptr && target.IsOpen()) *opened = std::move(target);
    return 1;
  }
  if (!path.view().ends_with('/')) {
    request.status = 302;
    return -1;
  }
  return FindIndexFile(connection, path);
}

int MapFrontController(Connection& connection, MappedPath& mappedPath, const FastCgiEntry*& entry,
                       std::string& scriptName) {
  Request& request = connection.request;
  request.status = 404;
  const std::string_view index = FastCgiIndexName(connection);
  if (index.empty()) return -1;
  // The controller is mapped as a request for it would be; the request's
  // own path stays as it came.
  scriptName.assign(1, '/').append(index);
  std::string path = std::move(connection.uri);
  connection.uri = scriptName;
  const int mapped = MapRequestPath(connection, mappedPath);
  connection.uri = std::move(path);
  request.status = 404;
  if (mapped != 1) return -1;
  entry = FindFastCgi(connection, mappedPath.data());
  if (entry == nullptr) return -1;
  request.accessFlags = ReadAccessFile(mappedPath.data());
  return (request.accessFlags & ACCESS_CGI) != 0 ? 1 : -1;
}

int HandleGetRequest(Connection& connection) {
  MappedPath mappedPath{};
  File file;
  bool missing = false;
  if (MapRequestPath(connection, mappedPath, &file, &missing) != 1) {
    if (!missing) return -1;
    // A path that names nothing runs nothing of its choosing: only the front controller.
    const FastCgiEntry* controller = nullptr;
    std::string scriptName;
    if (MapFrontController(connection, mappedPath, controller, scriptName) != 1) return -1;
    return RunFastCgi(mappedPath.data(), connection, *controller, File(), scriptName, connection.uri);
  }
  if (const FastCgiEntry* responder = FindFastCgi(connection, mappedPath.data()); responder != nullptr) {
    connection.request.accessFlags = ReadAccessFile(mappedPath.data());
    if ((connection.request.accessFlags & ACCESS_CGI) != 0) {
      file.Close();
      return RunFastCgi(mappedPath.data(), connection, *responder);
    }
    // Where scripts may not run, their source is not sent either: it often
    // holds what must stay secret (passwords of a database).
    connection.request.status = 403;
    return -1;
  }

  // The access file only matters to a target with a handler's extension, or
  // to one that cannot be opened (SendStaticFile reads it then): a plain
  // file goes out without a look for it.
  const char* dot = std::strrchr(mappedPath.data(), '.');
  if (dot != nullptr) {
    const std::string_view extension(dot);
    for (const HandlerEntry& entry : Config().handlers) {
      if (!StartsWithIgnoreCase(extension, entry.extension)) continue;
      connection.request.accessFlags = ReadAccessFile(mappedPath.data());
      if (entry.handler != kServerParsedHandler && (connection.request.accessFlags & ACCESS_CGI)) {
        file.Close();
        return RunCgi(mappedPath.data(), connection, entry);
      }
      break;
    }
  }
  return SendStaticFile(connection, mappedPath, &file);
}

}  // namespace halbek

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "content/cgi.h"
#include "platform/system.h"

namespace halbek {

namespace {

constexpr char kGatewayInterface[] = "CGI/1.1";

// Packs NAME=value entries, each ended by NUL; the caller's zero fill ends the block.
class EnvironmentWriter {
 public:
  // The block needs no zero fill: it is ended after every entry.
  explicit EnvironmentWriter(char* block) : block_(block) { block_[0] = block_[1] = '\0'; }

  // The value goes in whole; an entry that would not leave room for the NUL
  // that ends the block is left out (the limits of the request's values keep
  // every entry within the block).
  void Add(std::string_view name, std::string_view value) {
    const std::size_t length = name.size() + 1 + value.size();
    if (used_ + length + 2 > kCgiEnvironmentSize) return;
    char* out = block_ + used_;
    std::memcpy(out, name.data(), name.size());
    out[name.size()] = '=';
    std::memcpy(out + name.size() + 1, value.data(), value.size());
    out[length] = out[length + 1] = '\0';  // the entry's end, and the block's
    used_ += length + 1;
  }
  void Add(std::string_view name, const char* value) {
    if (value != nullptr) Add(name, std::string_view(value));
  }
  void AddNumber(std::string_view name, long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Add(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

 private:
  char* block_;
  std::size_t used_ = 0;
};

// The script's directory, up to and including the last '/', with the system's
// own separator ('\' on Windows); CR and LF become blanks. Left empty when the
// path has no '/' or the directory does not fit.
void BuildWorkingDirectory(char* workingDirectory, const char* mappedPath) {
  const char* slash = std::strrchr(mappedPath, '/');
  if (slash == nullptr) return;
  const std::size_t length = static_cast<std::size_t>(slash - mappedPath) + 1;
  if (length >= kCgiWorkingDirectorySize) return;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = mappedPath[i];
    workingDirectory[i] = (c == '\r' || c == '\n') ? ' ' : (c == '/' ? kNativePathSeparator : c);
  }
  workingDirectory[length] = '\0';
}

}  // namespace

void BuildCgiEnvironment(char* environmentBlock, const Connection& connection,
                         char* workingDirectory, const char* mappedPath) {
  const Request& request = connection.request;
  BuildWorkingDirectory(workingDirectory, mappedPath);

  EnvironmentWriter env(environmentBlock);
  std::string systemRoot;
  GetEnvironmentValue("SystemRoot", systemRoot);
  env.Add("SystemRoot", systemRoot);
  for (const char* name : kChildStartVariables) {
    std::string value;
    if (GetEnvironmentValue(name, value)) env.Add(name, value);
  }
  env.Add("GATEWAY_INTERFACE", kGatewayInterface);
  env.AddNumber("SERVER_PORT", connection.server != nullptr ? connection.server->port : 0);
  env.Add("SERVER_SOFTWARE", kServerName);
  if (connection.IsSecure()) env.Add("HTTPS", "on");
  env.Add("REQUEST_METHOD", request.methodName != nullptr ? request.methodName : "");
  env.Add("SERVER_PROTOCOL", request.protocol);
  env.Add("HTTP_HOST", request.host);
  env.Add("HTTP_ACCEPT", request.accept);
  env.Add("HTTP_ACCEPT_ENCODING", request.acceptEncoding);
  env.Add("HTTP_ACCEPT_LANGUAGE", request.acceptLanguage);
  env.Add("HTTP_CONNECTION", request.connectionHeader);
  if (!connection.remoteAddress.empty()) env.Add("REMOTE_ADDR", connection.remoteAddress);
  env.AddNumber("REMOTE_PORT", static_cast<int>(connection.remotePort));
  env.Add("QUERY_STRING", request.queryString);
  env.Add("HTTP_USER_AGENT", request.userAgent);
  if (request.hasUri) env.Add("REQUEST_URI", connection.uri);
  env.Add("HTTP_REFERER", request.referer);
  env.Add("HTTP_COOKIE", request.cookie);
  if (request.contentLength != 0) env.AddNumber("CONTENT_LENGTH", request.contentLength);
  env.Add("CONTENT_TYPE", request.contentType);

  const std::size_t slash = connection.uri.rfind('/');
  const std::string_view scriptName =
      std::string_view(connection.uri).substr(slash == std::string::npos ? 0 : slash + 1);
  env.Add("SCRIPT_NAME", scriptName);
  env.Add("SCRIPT_FILENAME", scriptName);
  env.Add("DOCUMENT_ROOT", workingDirectory);
}

}  // namespace halbek

#include <cstdarg>
#include <cstring>
#include <string>

#include "content/cgi.h"
#include "platform/format.h"
#include "platform/system.h"

namespace halbek {

namespace {

constexpr char kGatewayInterface[] = "CGI/1.1";

// Packs NAME=value entries, each ended by NUL; the caller's zero fill ends the block.
class EnvironmentWriter {
 public:
  explicit EnvironmentWriter(char* block) : block_(block) {}

  // Every entry is cut at the formatter's limit; one byte stays free for the
  // NUL that ends the block.
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used_ + 2 > kCgiEnvironmentSize) return;
    va_list args;
    va_start(args, format);
    const int length = FormatTextV(block_ + used_, kCgiEnvironmentSize - used_ - 1, format, args);
    va_end(args);
    used_ += static_cast<std::size_t>(length) + 1;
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
  env.Add("SystemRoot=%s", systemRoot.c_str());
  for (const char* name : kChildStartVariables) {
    std::string value;
    if (GetEnvironmentValue(name, value)) env.Add("%s=%s", name, value.c_str());
  }
  env.Add("GATEWAY_INTERFACE=%s", kGatewayInterface);
  env.Add("SERVER_PORT=%d", connection.server != nullptr ? connection.server->port : 0);
  env.Add("SERVER_SOFTWARE=%s", kServerName);
  env.Add("REQUEST_METHOD=%s", request.methodName != nullptr ? request.methodName : "");
  if (request.protocol != nullptr) env.Add("SERVER_PROTOCOL=%s", request.protocol);
  if (request.host != nullptr) env.Add("HTTP_HOST=%s", request.host);
  if (request.accept != nullptr) env.Add("HTTP_ACCEPT=%s", request.accept);
  if (request.acceptEncoding != nullptr) env.Add("HTTP_ACCEPT_ENCODING=%s", request.acceptEncoding);
  if (request.acceptLanguage != nullptr) env.Add("HTTP_ACCEPT_LANGUAGE=%s", request.acceptLanguage);
  if (request.connectionHeader != nullptr) env.Add("HTTP_CONNECTION=%s", request.connectionHeader);
  if (!connection.remoteAddress.empty()) env.Add("REMOTE_ADDR=%s", connection.remoteAddress.c_str());
  env.Add("REMOTE_PORT=%d", static_cast<int>(connection.remotePort));
  if (request.queryString != nullptr) env.Add("QUERY_STRING=%s", request.queryString);
  if (request.userAgent != nullptr) env.Add("HTTP_USER_AGENT=%s", request.userAgent);
  if (request.hasUri) env.Add("REQUEST_URI=%s", connection.uri.c_str());
  if (request.referer != nullptr) env.Add("HTTP_REFERER=%s", request.referer);
  if (request.cookie != nullptr) env.Add("HTTP_COOKIE=%s", request.cookie);
  if (request.contentLength != 0) env.Add("CONTENT_LENGTH=%lld", request.contentLength);
  if (request.contentType != nullptr) env.Add("CONTENT_TYPE=%s", request.contentType);

  const std::size_t slash = connection.uri.rfind('/');
  const char* scriptName =
      connection.uri.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  env.Add("SCRIPT_NAME=%s", scriptName);
  env.Add("SCRIPT_FILENAME=%s", scriptName);
  env.Add("DOCUMENT_ROOT=%s", workingDirectory);
}

}  // namespace halbek

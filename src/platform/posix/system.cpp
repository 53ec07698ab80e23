/*
 * Process-wide helpers for POSIX: the running program's path, the working directory, the
 * environment as one block, error text and the open-file limit.
 */
#include "platform/system.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/service.h"

namespace halbek {

namespace {

// strerror_r comes in a GNU and an XSI flavour; take the text from either.
[[maybe_unused]] const char* MessageText(char* result, const char*) { return result; }
// The XSI flavour returns 0 on success and leaves the text in the buffer; overload resolution on
// strerror_r's return type picks the matching helper.
[[maybe_unused]] const char* MessageText(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }

}  // namespace

std::string ProgramPath(const char* argv0) {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) break;
    // readlink writes no NUL, and a length equal to the buffer may mean truncation, so the buffer
    // doubles (256, 512, up to 65536) before falling back to argv0.
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    if (path.size() >= 65536) break;
    path.resize(path.size() * 2);
  }
  return argv0 != nullptr ? argv0 : "";
}

int ChangeDirectory(const char* directory) {
  if (directory == nullptr) return errno = EINVAL;
  // errno is never passed back as 0, since callers read 0 as success.
  if (::chdir(directory) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

std::string EnvironmentBlock() {
  std::string block;
  // Two entries "A=1" and "B=2" give "A=1\0B=2\0\0"; an empty environment gives just "\0".
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    block.append(*entry);
    block.push_back('\0');
  }
  block.push_back('\0');
  return block;
}

bool GetEnvironmentValue(const char* name, std::string& value) {
  const char* found = name != nullptr ? std::getenv(name) : nullptr;
  if (found == nullptr) return false;
  value = found;
  return true;
}

int LastErrorCode() { return errno; }

std::string ErrorMessage(int code) {
  if (code == kErrorNotUnderServiceManager) {
    return "The service process could not connect to the service controller.";
  }
  char buffer[256] = "";
  const char* text = MessageText(::strerror_r(code, buffer, sizeof buffer), buffer);
  return text != nullptr ? text : "Unknown error";
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  // The soft limit goes up to the hard limit; nothing changes when getrlimit fails or they are
  // already equal.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace halbek

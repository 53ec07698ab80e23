#include "platform/library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace halbek {

int Library::Load(const char* path) {
  if (path == nullptr || path[0] == '\0') return errno = ENOENT;
  void* handle = nullptr;
  if (std::strchr(path, '/') == nullptr) {
    // A bare name is looked for in the working directory before the system's places.
    const std::string local = std::string("./") + path;
    handle = ::dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlopen keeps its reason as text only.
    if (errno == 0) errno = ENOENT;
    return errno;
  }
  handle_ = handle;
  return 0;
}

void* Library::Symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return ::dlsym(handle_, name);
}

}  // namespace halbek

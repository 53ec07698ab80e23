#include "platform/library.h"

#include "platform/win32/wide.h"

namespace halbek {

int Library::Load(const char* path) {
  if (path == nullptr || path[0] == '\0') return FailWith(ERROR_MOD_NOT_FOUND);
  // A bare name is looked for in the program's directory first, which is also
  // the working directory. The loader takes only '\' between path elements.
  const HMODULE module = ::LoadLibraryW(WidenPath(path).c_str());
  if (module == nullptr) return LastError();
  handle_ = module;
  return 0;
}

void* Library::Symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace halbek

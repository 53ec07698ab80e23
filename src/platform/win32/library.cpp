#include "platform/library.h"

#include <string>

#include "platform/win32/wide.h"

namespace halbek {

namespace {

// Where a library and the libraries it needs are looked for: the program's
// directory and the system's, never the working directory or PATH, where
// someone else may have put a library of the same name.
constexpr DWORD kSafeSearch = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

bool HasDirectory(const std::wstring& name) {
  return name.find_first_of(L"\\:") != std::wstring::npos;
}

}  // namespace

int Library::Load(const char* path) {
  if (path == nullptr || path[0] == '\0') return FailWith(ERROR_MOD_NOT_FOUND);
  // The loader takes only '\' between path elements. A relative path is taken
  // from the working directory, which is the program's.
  std::wstring name = WidenPath(path);
  if (HasDirectory(name)) {
    std::wstring full(32768, L'\0');
    const DWORD length = ::GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) return LastError();
    full.resize(length);
    name = std::move(full);
  }
  const HMODULE module = ::LoadLibraryExW(name.c_str(), nullptr, kSafeSearch);
  if (module == nullptr) return LastError();
  handle_ = module;
  return 0;
}

void* Library::Symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace halbek

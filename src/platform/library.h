// Dynamic libraries. A loaded library stays loaded until the process ends.
#pragma once

// How a loaded library exports its functions and how they are called: the
// system's own convention for library interfaces on Windows (it matters on
// 32-bit x86 only), the default elsewhere.
#if defined(_WIN32)
#define HALBEK_LIBRARY_EXPORT __declspec(dllexport)
#define HALBEK_LIBRARY_CALL __stdcall
#else
#define HALBEK_LIBRARY_EXPORT __attribute__((visibility("default")))
#define HALBEK_LIBRARY_CALL
#endif

namespace halbek {

class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads path; a name without a directory is looked for in the working
  // directory (the program's) first. Windows: a bare name only in the
  // program's directory and the system's, and the libraries it needs too.
  // 0 or error code.
  int Load(const char* path);
  bool IsLoaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;  // never unloaded: code of the library may still run
};

}  // namespace halbek

// Dynamic libraries. A loaded library stays loaded until the process ends.
#pragma once

namespace halbek {

class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads path; a name without '/' is looked for in the working directory first.
  // 0 or error code.
  int Load(const char* path);
  bool IsLoaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const;

 private:
  void* handle_ = nullptr;  // never unloaded: code of the library may still run
};

}  // namespace halbek

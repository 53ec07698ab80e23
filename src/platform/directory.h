// Directory search: "." first, then every other entry in the order the file
// system returns them, each with its attributes.
#pragma once

#include <string>

#include "platform/file.h"

namespace halbek {

struct DirEntry {
  std::string name;
  FileAttributes attributes;
  bool encrypted = false;  // the encrypted attribute (Windows); never set on POSIX
};

class DirSearch {
 public:
  DirSearch() = default;
  ~DirSearch() { Close(); }
  DirSearch(const DirSearch&) = delete;
  DirSearch& operator=(const DirSearch&) = delete;

  // Starts a search of directory (with or without a trailing '/') and yields
  // its first entry, always "." . false when it cannot be searched.
  bool First(const char* directory, DirEntry& entry);
  // The next entry; false when there are no more.
  bool Next(DirEntry& entry);
  void Close();

 private:
  void* handle_ = nullptr;
  std::string directory_;
};

}  // namespace halbek

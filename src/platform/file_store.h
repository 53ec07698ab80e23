// Whole new files written under a temporary name and put in place by a
// rename, for caches on disk that several workers (or processes) fill.
#pragma once

#include <string>

#include <cstddef>
#include <cstdint>

namespace halbek {

class NewFile {
 public:
  NewFile() = default;
  ~NewFile() { Close(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates path for writing; fails when the name is taken. 0 or error code.
  int Create(const char* path);
  // Writes all size bytes. false on an error.
  bool WriteAll(const void* data, std::size_t size);
  // 0, or the error code of a failed close (data may be lost).
  int Close();

 private:
  std::intptr_t handle_ = -1;
};

// Whether an error code of Create says the name is taken.
bool IsNameTaken(int code);
// Renames from to to, replacing a file of that name. 0 or error code.
int RenameFile(const char* from, const char* to);
// Removes a file. 0 or error code.
int RemoveFile(const char* path);
// Makes a directory; 0 also when it exists already. Error code otherwise.
int MakeDirectory(const char* path);
// Makes a new directory of a name no one else has, under the system's
// directory for temporary files, that only this server's user may enter;
// its path comes back in path. 0 or error code.
int MakePrivateDirectory(std::string& path);
// Removes an empty directory. 0 or error code.
int RemoveEmptyDirectory(const char* path);

}  // namespace halbek

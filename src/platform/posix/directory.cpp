/*
 * Enumerates a directory with opendir and readdir. The directory's own "." entry comes first, with
 * attributes from an fstat of the open stream, and each other entry follows with attributes from
 * fstatat. DirSearch holds the DIR* and the directory text between First, Next and Close. First
 * must succeed before Next returns anything.
 */
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/posix/attributes.h"

namespace halbek {

namespace {

DIR* AsDir(void* handle) { return static_cast<DIR*>(handle); }

}  // namespace

bool DirSearch::First(const char* directory, DirEntry& entry) {
  Close();
  if (directory == nullptr) return false;
  DIR* dir = ::opendir(directory);  // close-on-exec
  if (dir == nullptr) return false;
  struct stat status;
  if (::fstat(::dirfd(dir), &status) != 0) {
    ::closedir(dir);
    return false;
  }
  handle_ = dir;
  directory_ = directory;
  entry = DirEntry{};
  entry.name = ".";
  FillAttributes(status, ".", entry.attributes);
  return true;
}

bool DirSearch::Next(DirEntry& entry) {
  if (handle_ == nullptr) return false;
  DIR* dir = AsDir(handle_);
  for (;;) {
    const dirent* found = ::readdir(dir);
    // The end of the stream, or a read error, ends the search.
    if (found == nullptr) return false;
    if (std::strcmp(found->d_name, ".") == 0) continue;  // already yielded first
    // ".." is not filtered out and comes back like any other name.
    entry = DirEntry{};
    entry.name = found->d_name;
    struct stat status;
    // Follow links like a lookup by name; a dangling link is reported as itself.
    if (::fstatat(::dirfd(dir), found->d_name, &status, 0) != 0 &&
        ::fstatat(::dirfd(dir), found->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // vanished meanwhile
    }
    FillAttributes(status, entry.name, entry.attributes);
    return true;
  }
}

void DirSearch::Close() {
  if (handle_ != nullptr) {
    ::closedir(AsDir(handle_));
    handle_ = nullptr;
  }
  directory_.clear();
}

}  // namespace halbek

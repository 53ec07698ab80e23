/*
 * Wraps the POSIX calls that create, write, rename and remove files and make directories,
 * returning 0 on success or the errno code from LastErrno. NewFile keeps one descriptor in
 * handle_, -1 when closed. Create, RenameFile and RemoveFile call ForgetFileLooks before changing
 * any name.
 */
#include "platform/file_store.h"
#include "platform/file.h"
#include "platform/posix/last_errno.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace halbek {

namespace {

}  // namespace

int NewFile::Create(const char* path) {
  Close();
  ForgetFileLooks();
  // O_EXCL makes an existing name fail with EEXIST, which IsNameTaken recognises, so nothing is
  // overwritten.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return LastErrno();
  handle_ = fd;
  return 0;
}

bool NewFile::WriteAll(const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(static_cast<int>(handle_), at, size);
    if (written < 0) {
      // An interrupted write is retried, and a short write moves at past what was written.
      if (errno == EINTR) continue;
      return false;
    }
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

int NewFile::Close() {
  if (handle_ < 0) return 0;
  const int result = ::close(static_cast<int>(handle_)) == 0 ? 0 : LastErrno();
  // The handle is dropped even when close fails, so a second Close returns 0.
  handle_ = -1;
  return result;
}

bool IsNameTaken(int code) { return code == EEXIST; }

// A thread that changes names itself looks at them anew (the open-file
// cache may hold what it saw of them in this turn).
int RenameFile(const char* from, const char* to) {
  ForgetFileLooks();
  return ::rename(from, to) == 0 ? 0 : LastErrno();
}

int RemoveFile(const char* path) {
  ForgetFileLooks();
  return ::unlink(path) == 0 ? 0 : LastErrno();
}

int MakePrivateDirectory(std::string& path) {
  const char* base = std::getenv("TMPDIR");
  // An unset or relative TMPDIR falls back to /tmp; TMPDIR=/var/tmp gives /var/tmp/halbek-XXXXXX.
  std::string pattern = base != nullptr && base[0] == '/' ? base : "/tmp";
  if (!pattern.ends_with('/')) pattern += '/';
  pattern += "halbek-XXXXXX";
  // mkdtemp makes it with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return LastErrno();
  path = std::move(pattern);
  return 0;
}

int RemoveEmptyDirectory(const char* path) { return ::rmdir(path) == 0 ? 0 : LastErrno(); }

int MakeDirectory(const char* path) {
  if (::mkdir(path, 0755) == 0) return 0;
  const int error = LastErrno();
  struct stat status;
  // An existing directory counts as made; an existing non-directory keeps EEXIST.
  if (error == EEXIST && ::stat(path, &status) == 0 && S_ISDIR(status.st_mode)) return 0;
  return error;
}

}  // namespace halbek

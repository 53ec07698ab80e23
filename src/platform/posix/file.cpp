/*
 * Implements File on POSIX descriptors, all opened close-on-exec, and fills FileAttributes from
 * stat records. OpenEntry asks the inotify-backed cache first and offers each newly opened regular
 * file to it. A kept file is lent as a shared CachedFile: this File uses its descriptor but never
 * closes it, and keeps its own read position through pread or through the kept bytes. Other opens
 * own their descriptor, which Close releases.
 */
#include "platform/file.h"
#include "platform/posix/last_errno.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/attributes.h"
#include "platform/posix/file_cache.h"

namespace halbek {

namespace {

// The last path element, trailing '/' ignored.
std::string_view OwnName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // e.g. "docs/.cfg/" gives ".cfg", and a bare "/" gives an empty name.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void FillAttributes(const struct stat& status, std::string_view ownName,
                    FileAttributes& attributes) {
  attributes.directory = S_ISDIR(status.st_mode);
  // Read-only means no write bit for owner, group or others, whoever asks.
  attributes.readOnly = (status.st_mode & 0222) == 0;
  attributes.hidden = !ownName.empty() && ownName[0] == '.' && ownName != "." && ownName != "..";
  // Anything that is neither a regular file nor a directory, such as a FIFO, a socket or a device,
  // counts as system.
  attributes.system = !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
  attributes.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  attributes.lastWriteTime = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  attributes.lastWriteNanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
  // The inode is mixed with the device number in the top bits, e.g. device 2 and inode 5 give 5 ^
  // (2 << 48).
  attributes.identity = static_cast<std::uint64_t>(status.st_ino) ^
                        (static_cast<std::uint64_t>(status.st_dev) << 48);
}

// No directory on a path is treated as hidden on this platform.
bool HiddenDirectoryOnPath(std::string_view, std::size_t) { return false; }

bool GetFileAttributes(const char* path, FileAttributes& attributes) {
  struct stat status;
  if (path == nullptr || ::stat(path, &status) != 0) return false;
  FillAttributes(status, OwnName(path), attributes);
  return true;
}

namespace {

// Opens path for reading without blocking (a FIFO in the tree must not hang
// the worker) and looks at what was opened: the descriptor, or minus the error.
int OpenAndLook(const char* path, struct stat& status) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -LastErrno();
  if (::fstat(fd, &status) != 0) {
    const int error = LastErrno();
    ::close(fd);
    return -error;
  }
  return fd;
}

}  // namespace

int File::OpenRead(const char* path) {
  Close();
  struct stat status;
  const int fd = OpenAndLook(path, status);
  if (fd < 0) return -fd;
  // A directory opens for reading without error, so it is refused here, with EISDIR in both errno
  // and the result.
  if (S_ISDIR(status.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return EISDIR;
  }
  handle_ = fd;
  // No name is passed, so a file opened this way is never marked hidden.
  FillAttributes(status, {}, attributes_);
  haveAttributes_ = true;
  return 0;
}

int File::OpenEntry(const char* path) {
  Close();
  switch (LookInCache(path, *this)) {
    case CacheLook::kKept: return 0;
    // A path the cache knows to name nothing fails without any system call.
    case CacheLook::kAbsent: errno = ENOENT; return ENOENT;
    case CacheLook::kUnknown: break;
  }
  struct stat status;
  const int fd = OpenAndLook(path, status);
  // Only a plain ENOENT is remembered as an absence; other errors are not offered to the cache.
  if (fd == -ENOENT) OfferAbsenceToCache(path);
  if (fd < 0) return -fd;
  handle_ = fd;
  FillAttributes(status, OwnName(path), attributes_);
  haveAttributes_ = true;
  // May move the descriptor into a cache entry; this File then reads through it via cached_.
  OfferToCache(path, *this, status);
  return 0;
}

void CachedFile::Lend(const std::shared_ptr<const CachedFile>& entry, File& file) {
  file.Close();
  file.cached_ = entry;
  file.handle_ = entry->fd;
  file.attributes_ = entry->attributes;
  file.haveAttributes_ = true;
  // Each borrower starts at offset 0, because the descriptor's own offset is shared and never used
  // for cached reads.
  file.position_ = 0;
}

void CachedFile::TakeOver(const std::shared_ptr<CachedFile>& entry, File& file) {
  entry->fd = static_cast<int>(file.handle_);
  entry->attributes = file.attributes_;
  // Cleared before Lend, whose Close would otherwise close the descriptor the entry now owns.
  file.handle_ = -1;
  Lend(entry, file);
}

int File::OpenAppend(const char* path) {
  Close();
  // O_APPEND puts every write at the current end. A new file gets mode 0644, subject to the umask.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return LastErrno();
  handle_ = fd;
  return 0;
}

int File::ReopenAppend(const char* path) {
  if (handle_ < 0) return OpenAppend(path);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return LastErrno();
  // The descriptor's number stays: writers never see a closed one.
  int error = 0;
  // dup3 puts the new file onto the old number in one step. EINTR and EBUSY are retried, and the
  // temporary descriptor is closed either way.
  while (::dup3(fd, static_cast<int>(handle_), O_CLOEXEC) < 0) {
    if (errno != EINTR && errno != EBUSY) {
      error = LastErrno();
      break;
    }
  }
  ::close(fd);
  return error;
}

int File::OpenTemporary() {
  Close();
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || *directory == '\0') directory = "/tmp";
  // O_TMPFILE gives a file with no name, which vanishes when it is closed.
  int fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {  // a file system without unnamed files: make one and unlink it
    std::string name = std::string(directory) + "/halbek-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return LastErrno();
    ::unlink(name.c_str());
  }
  handle_ = fd;
  return 0;
}

bool File::Rewind() {
  // A borrowed descriptor is never repositioned, so Rewind returns false for cached files.
  return handle_ >= 0 && cached_ == nullptr && ::lseek(static_cast<int>(handle_), 0, SEEK_SET) == 0;
}

long File::Read(void* buffer, std::size_t size) {
  if (handle_ < 0) return -1;
  if (cached_ != nullptr) {
    // A cached file's descriptor is shared: its position is this File's own.
    const std::string& start = cached_->start;
    long got;
    // Kept bytes are the whole file or none: never joined to bytes read now.
    if (start.size() == attributes_.size) {
      // e.g. size 100, position_ 90 and a request for 50: left is 10, so 10 bytes are copied.
      const std::size_t left = position_ < start.size() ? start.size() - position_ : 0;
      got = static_cast<long>(size < left ? size : left);
      if (got > 0) std::memcpy(buffer, start.data() + position_, static_cast<std::size_t>(got));
    } else {
      // Larger cached files are read with pread at position_, which leaves the shared offset
      // untouched.
      do {
        got = static_cast<long>(::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(position_)));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return -1;
    }
    position_ += static_cast<std::uint64_t>(got);
    return got;
  }
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

long File::Write(const void* buffer, std::size_t size) {
  if (handle_ < 0) return -1;
  for (;;) {
    // A short count is returned as it is; only EINTR is retried.
    const ssize_t written = ::write(static_cast<int>(handle_), buffer, size);
    if (written >= 0) return static_cast<long>(written);
    if (errno != EINTR) return -1;
  }
}

long File::WriteAt(const void* buffer, std::size_t size, std::uint64_t offset) {
  if (handle_ < 0) return -1;
  for (;;) {
    const ssize_t written = ::pwrite(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (written >= 0) return static_cast<long>(written);
    if (errno != EINTR) return -1;
  }
}

long File::ReadAt(void* buffer, std::size_t size, std::uint64_t offset) {
  if (handle_ < 0) return -1;
  if (cached_ != nullptr) {
    // Routed through Read so that kept bytes can serve it; position_ then sits after the bytes
    // returned.
    position_ = offset;
    return Read(buffer, size);
  }
  for (;;) {
    const ssize_t got = ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

bool IsReadableByOthers(const char* path) {
  struct stat status;
  return ::stat(path, &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool File::GetAttributes(FileAttributes& attributes) const {
  if (handle_ >= 0 && haveAttributes_) {
    attributes = attributes_;
    return true;
  }
  struct stat status;
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &status) != 0) return false;
  FillAttributes(status, {}, attributes);
  return true;
}

bool File::Share(const File& other) {
  Close();
  if (other.handle_ < 0) return false;
  attributes_ = other.attributes_;
  haveAttributes_ = other.haveAttributes_;
  if (other.cached_ != nullptr) {
    cached_ = other.cached_;
    // The same number is used again, not duplicated: the shared entry owns it and lives on while
    // either File holds it.
    handle_ = other.handle_;
    return true;
  }
  // The copy takes the lowest free number from 3 up, never a standard stream's.
  const int copy = ::fcntl(static_cast<int>(other.handle_), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return false;
  handle_ = copy;
  return true;
}

void File::Close() {
  haveAttributes_ = false;
  position_ = 0;
  if (cached_ != nullptr) {
    cached_.reset();  // the cache closes it
    handle_ = -1;
    return;
  }
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace halbek

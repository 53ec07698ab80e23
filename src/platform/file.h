// Files and file attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace halbek {

// Whether the file system takes "A.TXT" and "a.txt" for one name (Windows).
#if defined(_WIN32)
inline constexpr bool kFileNamesIgnoreCase = true;
#else
inline constexpr bool kFileNamesIgnoreCase = false;
#endif

struct FileAttributes {
  bool directory = false;
  // POSIX: no write permission bit at all, the entry's own name begins with
  // '.' (not "." or ".."), neither a regular file nor a directory.
  // Windows: the read-only, hidden and system attributes.
  bool readOnly = false;
  bool hidden = false;
  bool system = false;
  std::uint64_t size = 0;
  std::int64_t lastWriteTime = 0;  // seconds since 1970-01-01 UTC
  std::uint32_t lastWriteNanoseconds = 0;  // the part of a second, where the system keeps it
  // Tells the file apart from every other on its volume (inode and device, or
  // the volume's file index); 0 where it is not known.
  std::uint64_t identity = 0;
};

// Attributes of path, following symbolic links. A trailing '/' names the
// directory before it. false when the path does not exist or cannot be read.
bool GetFileAttributes(const char* path, FileAttributes& attributes);

// A backend that keeps files open between requests (File::OpenEntry) looks
// for changes to them once per turn of a thread, not at every open: a request
// received before that look is answered as of the look. A turn ends when the
// thread receives from any socket, when the pool gives it another connection
// to serve, and when an HTTP/1.1 request begins (it must see what the
// requests before it changed); each calls this, so the next open looks anew.
void ForgetFileLooks();

// Whether users other than the file's owner may read it (POSIX: group or
// other read permission; Windows: its access list lets Everyone,
// Authenticated Users or Users read its data).
bool IsReadableByOthers(const char* path);

// Whether a directory on path that ends past its first `from` bytes carries
// the hidden attribute (the last component itself is not looked at). POSIX:
// hidden means a name beginning with '.', which request paths never hold, so
// this is false without a system call.
bool HiddenDirectoryOnPath(std::string_view path, std::size_t from);

// An open file kept by the open-file cache, shared by every request for it.
struct CachedFile;

class File {
 public:
  File() = default;
  ~File() { Close(); }
  File(File&& other) noexcept
      : handle_(other.handle_),
        attributes_(other.attributes_),
        haveAttributes_(other.haveAttributes_),
        cached_(std::move(other.cached_)),
        position_(other.position_) {
    other.handle_ = -1;
    other.haveAttributes_ = false;
  }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading; fails on a directory. The attributes
  // seen at the open are kept for GetAttributes. 0 or error code.
  int OpenRead(const char* path);
  // Opens whatever path names, a directory too, for reading, with its
  // attributes (hidden decided by the path's own name): one open and one look
  // at the entry. A backend may hand out a file it keeps open between
  // requests instead, as long as a change to the file or to any directory on
  // its path is seen by the next OpenEntry. 0 or error code.
  int OpenEntry(const char* path);
  // Opens (creating it when missing) for appending: every write lands at the
  // end, whole, so writers sharing the file never interleave. 0 or error code.
  // Windows: the file may be renamed or deleted while it is open.
  int OpenAppend(const char* path);
  // Opens path anew for appending and puts it in the place of the file this
  // one holds, in one step: a write under way goes whole to the old file,
  // every later one to the new. The old file is kept on failure. 0 or error code.
  int ReopenAppend(const char* path);
  // Creates a file for writing and reading in the system's directory for
  // temporary files, with no name left behind: it is gone once closed (or
  // once the process ends). 0 or error code.
  int OpenTemporary();
  // Moves a file opened by OpenTemporary back to its start. false on an error.
  bool Rewind();

  bool IsOpen() const { return handle_ >= 0; }
  // Bytes read, 0 at the end, -1 on an error.
  long Read(void* buffer, std::size_t size);
  // Reads from offset, leaving the position of Read as it was for a file of
  // the open-file cache: bytes read, 0 at the end, -1 on an error.
  long ReadAt(void* buffer, std::size_t size, std::uint64_t offset);
  // One write call of exactly size bytes: bytes written or -1.
  long Write(const void* buffer, std::size_t size);
  // One write call at offset, the position of Write left alone: bytes
  // written or -1.
  long WriteAt(const void* buffer, std::size_t size, std::uint64_t offset);
  // Attributes of the open file: as seen at the open for a file opened for
  // reading (one look per request), else read now.
  bool GetAttributes(FileAttributes& attributes) const;
  void Close();
  // Makes this a second hold of other's open file, for reading it later from
  // given offsets: a file the open-file cache keeps is shared (no system
  // call), any other one duplicated. false when it cannot be.
  bool Share(const File& other);

  std::intptr_t NativeHandle() const { return handle_; }  // for the platform layer only

 private:
  friend struct CachedFile;

  std::intptr_t handle_ = -1;
  FileAttributes attributes_;
  bool haveAttributes_ = false;
  // Set when the handle belongs to the open-file cache: Close lets go of it
  // without closing it, and reads go from position_ (the handle's own
  // position is shared by every request).
  std::shared_ptr<const CachedFile> cached_;
  std::uint64_t position_ = 0;
};

// Appends text to a file that is opened and closed for this one entry.
// Every '\n' is written as CR LF. false when the file cannot be opened.
bool AppendTextLine(const char* path, std::string_view text);

}  // namespace halbek

#include "platform/file.h"

#include <array>
#include <string>
#include <utility>

#include "platform/win32/attributes.h"

#include <aclapi.h>
#include <sddl.h>

namespace halbek {

namespace {

// Files being written or renamed by other programs can still be read, as on
// the other platform; nobody is locked out by a reader.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kMaxChunk = 0x40000000;  // bytes per ReadFile or WriteFile call

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Writes are appends to logs that many workers share. The system serializes
// the calls on one synchronous handle; this lock makes that explicit, so that
// where appends are not whole (as some emulations of the system do them) a
// line is still never lost or mixed with another.
SRWLOCK gWriteLock = SRWLOCK_INIT;

bool AttributesOfHandle(HANDLE handle, FileAttributes& attributes) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!::GetFileInformationByHandle(handle, &information)) return false;
  FillAttributes(information.dwFileAttributes, information.ftLastWriteTime, information.nFileSizeHigh,
                 information.nFileSizeLow, attributes);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
      information.ftLastWriteTime.dwLowDateTime;
  attributes.lastWriteNanoseconds = static_cast<std::uint32_t>(ticks % 10000000) * 100;
  attributes.identity = ((static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                         information.nFileIndexLow) ^
                        (static_cast<std::uint64_t>(information.dwVolumeSerialNumber) << 48);
  return true;
}

}  // namespace

void FillAttributes(DWORD fileAttributes, const FILETIME& lastWrite, DWORD sizeHigh, DWORD sizeLow,
                    FileAttributes& attributes) {
  attributes.directory = (fileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  attributes.readOnly = (fileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  attributes.hidden = (fileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  attributes.system = (fileAttributes & FILE_ATTRIBUTE_SYSTEM) != 0;
  attributes.size = (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow;
  attributes.lastWriteTime = SecondsFromFileTime(lastWrite);
}

// Nothing is kept open between requests here: every open looks.
void ForgetFileLooks() {}

bool GetFileAttributes(const char* path, FileAttributes& attributes) {
  if (path == nullptr) return false;
  const std::wstring name = NativePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return false;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link: report what it leads to, as a look-up by name would find it.
    const HANDLE target = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target != INVALID_HANDLE_VALUE) {
      const bool found = AttributesOfHandle(target, attributes);
      ::CloseHandle(target);
      if (found) return true;
    }
  }
  FillAttributes(data.dwFileAttributes, data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow,
                 attributes);
  return true;
}

bool HiddenDirectoryOnPath(std::string_view path, std::size_t from) {
  for (std::size_t slash = path.find('/', from + 1); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const DWORD found = ::GetFileAttributesW(NativePath(path.substr(0, slash)).c_str());
    if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_HIDDEN) != 0) return true;
  }
  return false;
}

namespace {

// Opens path for reading with the given flags and looks at what was opened:
// only disk entries (never a device such as "nul", a pipe or a console), and
// no directory unless allowed. The handle, or null with the error set.
HANDLE OpenAndLook(const char* path, DWORD flags, bool directoryAllowed, FileAttributes& attributes) {
  if (path == nullptr) {
    FailWith(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const HANDLE handle =
      ::CreateFileW(NativePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (::GetFileType(handle) != FILE_TYPE_DISK || !AttributesOfHandle(handle, attributes) ||
      (attributes.directory && !directoryAllowed)) {
    ::CloseHandle(handle);
    FailWith(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return handle;
}

}  // namespace

int File::OpenRead(const char* path) {
  Close();
  // Without backup semantics a directory cannot be opened: the caller then
  // falls back to the listing.
  const HANDLE handle =
      OpenAndLook(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, /*directoryAllowed=*/false, attributes_);
  if (handle == nullptr) return LastError();
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  haveAttributes_ = true;
  return 0;
}

int File::OpenEntry(const char* path) {
  Close();
  // Backup semantics let a directory be opened too; a link is followed, so
  // the attributes are those of what it leads to, as a look-up by name finds.
  const HANDLE handle =
      OpenAndLook(path, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS,
                  /*directoryAllowed=*/true, attributes_);
  if (handle == nullptr) return LastError();
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  haveAttributes_ = true;
  return 0;
}

int File::OpenAppend(const char* path) {
  Close();
  if (path == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  // Append access only: every write lands at the end of the file, whole.
  // Other writers are let in too, so that server blocks sharing one log file
  // and the entries of the service log never lock each other out.
  // Renaming or deleting it is let in too, so that logs can be rotated.
  const HANDLE handle = ::CreateFileW(NativePath(path).c_str(), FILE_APPEND_DATA, kShareAll,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  return 0;
}

int File::ReopenAppend(const char* path) {
  if (handle_ < 0) return OpenAppend(path);
  File fresh;
  if (const int error = fresh.OpenAppend(path); error != 0) return error;
  // Writes hold the lock: none runs on the old handle once it is swapped out.
  ::AcquireSRWLockExclusive(&gWriteLock);
  std::swap(handle_, fresh.handle_);
  ::ReleaseSRWLockExclusive(&gWriteLock);
  return 0;  // fresh closes the old handle
}

int File::OpenTemporary() {
  Close();
  wchar_t directory[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, directory);
  if (length == 0 || length > MAX_PATH) return LastError();
  if (::GetTempFileNameW(directory, L"hbk", 0, name) == 0) return LastError();
  // Deleted when its last handle closes; kept in memory while the cache has room.
  const HANDLE handle = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const int error = LastError();
    ::DeleteFileW(name);
    return error;
  }
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  return 0;
}

bool File::Rewind() {
  LARGE_INTEGER start{};
  return handle_ >= 0 && ::SetFilePointerEx(AsHandle(handle_), start, nullptr, FILE_BEGIN) != 0;
}

long File::Read(void* buffer, std::size_t size) {
  if (handle_ < 0) return -1;
  DWORD got = 0;
  if (!::ReadFile(AsHandle(handle_), buffer, size > kMaxChunk ? kMaxChunk : static_cast<DWORD>(size), &got,
                  nullptr)) {
    return -1;
  }
  return static_cast<long>(got);
}

long File::ReadAt(void* buffer, std::size_t size, std::uint64_t offset) {
  if (handle_ < 0) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(AsHandle(handle_), buffer, size > kMaxChunk ? kMaxChunk : static_cast<DWORD>(size), &got, &at)) {
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<long>(got);
}

long File::WriteAt(const void* buffer, std::size_t size, std::uint64_t offset) {
  if (handle_ < 0) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  if (!::WriteFile(AsHandle(handle_), buffer, size > kMaxChunk ? kMaxChunk : static_cast<DWORD>(size), &written,
                   &at)) {
    return -1;
  }
  return static_cast<long>(written);
}

namespace {

// Whether sid is one of the groups that every signed-in user belongs to:
// Everyone, Authenticated Users, BUILTIN\Users.
bool IsEveryUsersGroup(PSID sid) {
  static const std::array<PSID, 3> kGroups = [] {
    std::array<PSID, 3> groups{};
    const wchar_t* names[] = {L"S-1-1-0", L"S-1-5-11", L"S-1-5-32-545"};
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (!::ConvertStringSidToSidW(names[i], &groups[i])) groups[i] = nullptr;  // kept for the process
    }
    return groups;
  }();
  for (PSID group : kGroups) {
    if (group != nullptr && ::EqualSid(sid, group)) return true;
  }
  return false;
}

}  // namespace

// The file's access list (explicit and inherited entries alike) grants one
// of those groups the right to read its data. A file without an access list
// is open to everyone.
bool IsReadableByOthers(const char* path) {
  if (path == nullptr) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring wide = NativePath(path);
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool readable = dacl == nullptr;
  constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  for (DWORD i = 0; !readable && dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) break;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    readable = (allowed->Mask & kReadRights) != 0 &&
               IsEveryUsersGroup(const_cast<DWORD*>(&allowed->SidStart));
  }
  ::LocalFree(descriptor);
  return readable;
}

long File::Write(const void* buffer, std::size_t size) {
  if (handle_ < 0) return -1;
  DWORD written = 0;
  ::AcquireSRWLockExclusive(&gWriteLock);
  const BOOL ok = ::WriteFile(AsHandle(handle_), buffer, size > kMaxChunk ? kMaxChunk : static_cast<DWORD>(size),
                              &written, nullptr);
  ::ReleaseSRWLockExclusive(&gWriteLock);
  return ok ? static_cast<long>(written) : -1;
}

bool File::GetAttributes(FileAttributes& attributes) const {
  if (handle_ >= 0 && haveAttributes_) {
    attributes = attributes_;
    return true;
  }
  return handle_ >= 0 && AttributesOfHandle(AsHandle(handle_), attributes);
}

bool File::Share(const File& other) {
  Close();
  if (other.handle_ < 0) return false;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), AsHandle(other.handle_), ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(copy);
  attributes_ = other.attributes_;
  haveAttributes_ = other.haveAttributes_;
  return true;
}

void File::Close() {
  haveAttributes_ = false;
  if (handle_ >= 0) {
    ::CloseHandle(AsHandle(handle_));
    handle_ = -1;
  }
}

}  // namespace halbek

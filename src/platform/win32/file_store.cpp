/*
 * Creates new files and manages names and directories on disk, each call returning 0 or the
 * system's last error code. NewFile::Create opens a file only when the name is free, WriteAll
 * pushes the whole buffer out in chunks, and Close reports whether closing failed. RenameFile,
 * RemoveFile and the directory helpers wrap single system calls. MakePrivateDirectory tries fresh
 * names under the user's temporary directory until one can be created.
 */
#include "platform/file_store.h"

#include <string>

#include "platform/win32/wide.h"

namespace halbek {

namespace {

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
constexpr DWORD kMaxChunk = 0x40000000;  // bytes per WriteFile call

}  // namespace

int NewFile::Create(const char* path) {
  Close();
  const std::wstring name = NativePath(path);
  // Readers of a finished copy may rename or delete it under another reader.
  const HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CREATE_NEW fails when the name exists, and IsNameTaken recognises that failure code.
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  return 0;
}

bool NewFile::WriteAll(const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    // Example: 2.5 GiB goes out as 1 GiB, 1 GiB, then 0.5 GiB; a short write just resumes after
    // what was written.
    const DWORD chunk = size < kMaxChunk ? static_cast<DWORD>(size) : kMaxChunk;
    DWORD written = 0;
    // Zero bytes written counts as failure, so the loop cannot spin without progress.
    if (!::WriteFile(AsHandle(handle_), at, chunk, &written, nullptr) || written == 0) return false;
    at += written;
    size -= written;
  }
  return true;
}

int NewFile::Close() {
  if (handle_ < 0) return 0;
  const int result = ::CloseHandle(AsHandle(handle_)) ? 0 : LastError();
  // Cleared even when closing fails, so a second Close returns 0.
  handle_ = -1;
  return result;
}

bool IsNameTaken(int code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

int RenameFile(const char* from, const char* to) {
  const std::wstring source = NativePath(from);
  const std::wstring target = NativePath(to);
  return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : LastError();
}

int RemoveFile(const char* path) {
  const std::wstring name = NativePath(path);
  return ::DeleteFileW(name.c_str()) ? 0 : LastError();
}

int MakePrivateDirectory(std::string& path) {
  wchar_t base[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
  if (length == 0 || length > MAX_PATH) return LastError();
  // A directory made here inherits the access list of the user's own
  // temporary directory, which only that user (and the system) may enter.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = std::wstring(base, length) + L"halbek-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(::GetTickCount64() % 1000000 + attempt);
    if (::CreateDirectoryW(name.c_str(), nullptr)) {
      path = Narrow(name);
      return 0;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return LastError();
  }
  return ERROR_ALREADY_EXISTS;
}

int RemoveEmptyDirectory(const char* path) {
  const std::wstring name = NativePath(path);
  return ::RemoveDirectoryW(name.c_str()) ? 0 : LastError();
}

int MakeDirectory(const char* path) {
  const std::wstring name = NativePath(path);
  if (::CreateDirectoryW(name.c_str(), nullptr)) return 0;
  const int error = LastError();
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  // An existing directory counts as success; a file of that name still returns
  // ERROR_ALREADY_EXISTS.
  if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return 0;
  }
  return error;
}

}  // namespace halbek

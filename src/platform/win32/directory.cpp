/*
 * Lists a directory's entries one at a time through a heap Search held in handle_. First checks
 * that the path names a directory and opens a system search over its "*.*" pattern. It keeps the
 * first entry the system found as pending, then hands back a "." entry made from the directory's
 * own attributes. Each Next returns the pending entry before asking the system for more, and drops
 * the system's own "." so it is not reported twice. Close, also run at the start of First, ends
 * the search and frees it.
 */
#include "platform/directory.h"

#include <cwchar>
#include <new>

#include "platform/win32/attributes.h"

namespace halbek {

namespace {

// The open search: the system's handle and the entry it found but the caller
// has not had yet.
struct Search {
  HANDLE handle = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW found{};
  // Set by First: found already holds the system's first entry, so the first Next must return it
  // before calling FindNextFileW.
  bool pending = false;
};

Search* AsSearch(void* handle) { return static_cast<Search*>(handle); }

void FillEntry(const WIN32_FIND_DATAW& found, DirEntry& entry) {
  entry = DirEntry{};
  entry.name = Narrow(found.cFileName);
  FillAttributes(found.dwFileAttributes, found.ftLastWriteTime, found.nFileSizeHigh, found.nFileSizeLow,
                 entry.attributes);
  entry.encrypted = (found.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
}

}  // namespace

bool DirSearch::First(const char* directory, DirEntry& entry) {
  Close();
  if (directory == nullptr) return false;
  std::wstring pattern = NativePath(directory);
  // "." comes first whatever the file system returns (a drive's root has none).
  WIN32_FILE_ATTRIBUTE_DATA self;
  if (!::GetFileAttributesExW(pattern.empty() ? L"." : pattern.c_str(), GetFileExInfoStandard, &self) ||
      (self.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return false;
  }
  // Example: a native path dir becomes dir\*.*; an empty path gives *.* alone, which is searched
  // from the working directory.
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L"*.*";

  auto* search = new (std::nothrow) Search;
  if (search == nullptr) return false;
  search->handle = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &search->found,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search->handle == INVALID_HANDLE_VALUE) {
    delete search;
    return false;
  }
  search->pending = true;
  handle_ = search;
  directory_ = directory;

  entry = DirEntry{};
  entry.name = ".";
  FillAttributes(self.dwFileAttributes, self.ftLastWriteTime, self.nFileSizeHigh, self.nFileSizeLow,
                 entry.attributes);
  entry.encrypted = (self.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
  return true;
}

bool DirSearch::Next(DirEntry& entry) {
  Search* search = AsSearch(handle_);
  if (search == nullptr) return false;
  for (;;) {
    // A failed FindNextFileW, including the end of the listing, ends with false; the search stays
    // open until Close.
    if (!search->pending && !::FindNextFileW(search->handle, &search->found)) return false;
    search->pending = false;
    if (std::wcscmp(search->found.cFileName, L".") == 0) continue;  // already yielded first
    FillEntry(search->found, entry);
    return true;
  }
}

void DirSearch::Close() {
  if (Search* search = AsSearch(handle_); search != nullptr) {
    ::FindClose(search->handle);
    delete search;
    handle_ = nullptr;
  }
  directory_.clear();
}

}  // namespace halbek

/*
 * Converts between the server's UTF-8 and the UTF-16 taken by the wide Windows calls, turns '/'
 * into '\' for paths, and gives long paths the "\\?\" form. Convert and Narrow each ask the system
 * twice: first for the length, then to fill a buffer of that size. Widen and NativePath restore
 * the thread's last error after their own calls.
 */
#include "platform/win32/wide.h"

namespace halbek {

namespace {

std::wstring Convert(UINT codePage, DWORD flags, std::string_view text) {
  std::wstring wide;
  // Empty input returns at once, since a measured length of 0 would read as a failure.
  if (text.empty()) return wide;
  const int length = ::MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
  // With MB_ERR_INVALID_CHARS, invalid UTF-8 gives 0 here, and the empty result is Widen's sign to
  // retry in the ANSI code page.
  if (length <= 0) return wide;
  wide.resize(static_cast<std::size_t>(length));
  ::MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

}  // namespace

std::wstring Widen(std::string_view text) {
  // A caller reading LastError after a failed wide call still sees that call's error, not one from
  // the conversion.
  const DWORD saved = ::GetLastError();
  std::wstring wide = Convert(CP_UTF8, MB_ERR_INVALID_CHARS, text);
  if (wide.empty() && !text.empty()) wide = Convert(CP_ACP, 0, text);
  ::SetLastError(saved);
  return wide;
}

std::string Narrow(std::wstring_view text) {
  std::string narrow;
  if (text.empty()) return narrow;
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                           0, nullptr, nullptr);
  if (length <= 0) return narrow;
  narrow.resize(static_cast<std::size_t>(length));
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                        nullptr, nullptr);
  return narrow;
}

std::wstring WidenPath(std::string_view text) {
  std::wstring wide = Widen(text);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

std::wstring NativePath(std::string_view text) {
  // Directories are held to MAX_PATH less room for an 8.3 name.
  constexpr std::size_t kShortPathLimit = MAX_PATH - 12;
  std::wstring wide = WidenPath(text);
  // With MAX_PATH 260 the limit is 248: a 300-character path is made absolute, a 100-character one
  // is returned as is.
  if (wide.size() < kShortPathLimit || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) {
    return wide;
  }
  const DWORD saved = ::GetLastError();
  std::wstring full(32768, L'\0');
  const DWORD length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  ::SetLastError(saved);
  // When the full path fails or does not fit the buffer, the unchanged path is returned.
  if (length == 0 || length >= full.size()) return wide;
  full.resize(length);
  // "\\server\share\..." becomes "\\?\UNC\server\share\...".
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

int LastError() {
  DWORD code = ::GetLastError();
  if (code == 0) {
    code = ERROR_GEN_FAILURE;
    ::SetLastError(code);
  }
  return static_cast<int>(code);
}

int FailWith(DWORD code) {
  ::SetLastError(code);
  return static_cast<int>(code);
}

}  // namespace halbek

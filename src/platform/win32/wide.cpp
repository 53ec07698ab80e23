#include "platform/win32/wide.h"

namespace halbek {

namespace {

std::wstring Convert(UINT codePage, DWORD flags, std::string_view text) {
  std::wstring wide;
  if (text.empty()) return wide;
  const int length = ::MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
  if (length <= 0) return wide;
  wide.resize(static_cast<std::size_t>(length));
  ::MultiByteToWideChar(codePage, flags, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

}  // namespace

std::wstring Widen(std::string_view text) {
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

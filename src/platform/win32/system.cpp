#include "platform/system.h"

#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32/wide.h"

namespace halbek {

std::string ProgramPath(const char* argv0) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) break;
    if (length < path.size()) {
      // The core cuts the directory at the last '/', on every platform.
      std::string text = Narrow({path.data(), length});
      for (char& c : text) {
        if (c == '\\') c = '/';
      }
      return text;
    }
    if (path.size() >= 32768) break;
    path.resize(path.size() * 2);
  }
  return argv0 != nullptr ? argv0 : "";
}

int ChangeDirectory(const char* directory) {
  if (directory == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
  if (!::SetCurrentDirectoryW(WidenPath(directory).c_str())) return LastError();
  return 0;
}

std::string EnvironmentBlock() {
  std::string block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  if (strings != nullptr) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      // Entries of the drives' working directories ("=C:=C:\\") are the system's own.
      if (entry[0] == L'=') continue;
      block.append(Narrow(entry));
      block.push_back('\0');
    }
    ::FreeEnvironmentStringsW(strings);
  }
  block.push_back('\0');
  return block;
}

bool GetEnvironmentValue(const char* name, std::string& value) {
  if (name == nullptr) return false;
  const std::wstring wideName = Widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(0);
    const DWORD length =
        ::GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value.clear();  // set, but empty
      return true;
    }
    if (length < buffer.size()) {
      value = Narrow({buffer.data(), length});
      return true;
    }
    buffer.resize(length);
  }
}

int LastErrorCode() { return static_cast<int>(::GetLastError()); }

std::string ErrorMessage(int code) {
  // The wide text, in UTF-8 like every other text of the server: the ANSI
  // form would carry the code page's bytes of a translated message.
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0,
      nullptr);
  if (length == 0 || text == nullptr) return "Unknown error";
  std::string message = Narrow({text, length});
  ::LocalFree(text);
  // The system's texts end in a line end of their own.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

// Sockets and handles have no per-process limit to raise here.
void RaiseOpenFileLimit() {}

}  // namespace halbek

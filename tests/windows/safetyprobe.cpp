// Checks of the Windows platform layer's safe defaults that Wine cannot show
// from outside: listening sockets are for exclusive use, a filter library
// named without a directory is never taken from the working directory, and
// paths too long for the usual limit take the "\\?\" form (Wine has no such
// limit, so a deep tree alone would not show a fault there).
// It also reads the message table of a program as the event viewer does, so
// that each event's text shows, by its id, without "description not found".
//   safetyprobe FILTER.dll PROGRAM.exe
// Prints one line per failed check and "ok" at the end when none failed; the
// exit status is the number of failures.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/library.h"
#include "platform/socket.h"
#include "platform/win32/wide.h"
#include "probe_check.h"

namespace {

using probe::Check;
using probe::failures;

void ExclusiveAddressUse() {
  halbek::Socket listener;
  Check(listener.CreateTcp() && listener.Bind("*", 0) == 0 && listener.Listen() == 0, "a listener on every interface");
  const SOCKET s = static_cast<SOCKET>(listener.NativeHandle());
  DWORD exclusive = 0;
  int size = sizeof exclusive;
  Check(::getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &size) == 0 &&
            exclusive == 1,
        "the listening socket is for exclusive use");
  sockaddr_in bound{};
  int length = sizeof bound;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);

  // Another program's socket, asking to share, on a more specific address.
  const SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const BOOL share = TRUE;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&share), sizeof share);
  sockaddr_in specific = bound;
  specific.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  Check(::bind(other, reinterpret_cast<const sockaddr*>(&specific), sizeof specific) != 0,
        "no other socket takes a more specific address on the port");
  ::closesocket(other);
}

void LibrarySearch(const std::string& filter) {
  // A library of that name in the working directory only.
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  const std::wstring directory = std::wstring(temp) + L"halbek-safetyprobe-" + std::to_wstring(::GetCurrentProcessId());
  ::CreateDirectoryW(directory.c_str(), nullptr);
  const std::wstring planted = directory + L"\\planted_filter.dll";
  Check(::CopyFileA(filter.c_str(), std::string(planted.begin(), planted.end()).c_str(), FALSE) != 0,
        "the library is planted");
  wchar_t previous[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  ::SetCurrentDirectoryW(directory.c_str());
  halbek::Library bare;
  Check(bare.Load("planted_filter.dll") != 0, "a bare name is not taken from the working directory");
  halbek::Library relative;
  Check(relative.Load("./planted_filter.dll") == 0, "a path with a directory loads");
  ::SetCurrentDirectoryW(previous);
}

void LongPaths() {
  Check(halbek::NativePath("C:/site/htdocs/a.txt") == L"C:\\site\\htdocs\\a.txt", "a short path stays as it is");
  const std::string deep(300, 'd');
  const std::wstring absolute = halbek::NativePath("C:/site/" + deep + "/a.txt");
  Check(absolute == L"\\\\?\\C:\\site\\" + std::wstring(deep.begin(), deep.end()) + L"\\a.txt",
        "a long absolute path takes the \\\\?\\ form");
  const std::wstring share = halbek::NativePath("//server/share/" + deep);
  Check(share == L"\\\\?\\UNC\\server\\share\\" + std::wstring(deep.begin(), deep.end()),
        "a long path on a share takes the \\\\?\\UNC form");
  wchar_t current[MAX_PATH];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, current);
  const std::wstring relative = halbek::NativePath(deep + "/./x");
  Check(relative == L"\\\\?\\" + std::wstring(current, length) + L"\\" + std::wstring(deep.begin(), deep.end()) + L"\\x",
        "a long relative path is made absolute, its '.' gone");
}

void MessageTable(const std::string& program) {
  const HMODULE module =
      ::LoadLibraryExA(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  Check(module != nullptr, "the program opens as a resource file");
  if (module == nullptr) return;
  // Each event's id (its severity in the top bits, as the table makes them)
  // and the start of the text the event viewer shows for it.
  constexpr DWORD kInformation = 0x40000000, kWarning = 0x80000000, kError = 0xC0000000;
  const struct {
    DWORD id;
    const wchar_t* text;
  } kMessages[] = {
      {1, L"Port [8080] in use. \u00e9"},
      {kInformation | 100, L"The halbek service started. It serves Port [8080] in use. \u00e9."},
      {kInformation | 101, L"The halbek service stopped."},
      {kInformation | 102, L"The halbek service read its configuration again: Port"},
      {kInformation | 103, L"The halbek service opened its log files anew."},
      {kWarning | 200, L"Port [8080] in use. \u00e9"},
      {kError | 300, L"Port [8080] in use. \u00e9"},
      {kError | 301, L"The halbek service did not start: Port"},
      {kError | 302, L"The halbek service stops because a system call failed: Port"},
  };
  const wchar_t* insert = L"Port [8080] in use. \u00e9";
  DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(insert)};
  for (const auto& message : kMessages) {
    wchar_t text[256] = {};
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
                                          message.id, 0, text, 256, reinterpret_cast<va_list*>(inserts));
    if (!std::wstring(text, length).starts_with(message.text)) {
      std::printf("FAILED: message 0x%08lX reads \"%ls\"\n", static_cast<unsigned long>(message.id), text);
      ++failures;
    }
  }
  ::FreeLibrary(module);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: safetyprobe FILTER.dll PROGRAM.exe\n");
    return 100;
  }
  if (halbek::SocketStartup() != 0) {
    std::printf("FAILED: the socket library starts\n");
    return 1;
  }
  ExclusiveAddressUse();
  LibrarySearch(argv[1]);
  LongPaths();
  MessageTable(argv[2]);
  if (failures == 0) std::printf("ok\n");
  return failures;
}

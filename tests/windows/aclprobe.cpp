// Gives a file the access list an administrator (or an inherited entry)
// could give it, and prints the list read back, so that a test can see the
// system kept it:
//   aclprobe SDDL PATH     e.g. aclprobe "D:P(A;;FA;;;SY)(A;;FR;;;WD)" key.pem
// Exit status 0 when the list was set and reads back.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

namespace {

std::wstring Wide(const char* text) {
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring wide(length > 0 ? length - 1 : 0, L'\0');
  if (length > 1) ::MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: aclprobe SDDL PATH\n");
    return 100;
  }
  PSECURITY_DESCRIPTOR wanted = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(argv[1]).c_str(), SDDL_REVISION_1, &wanted,
                                                              nullptr)) {
    std::printf("FAILED: %s is no security descriptor (%lu)\n", argv[1], ::GetLastError());
    return 1;
  }
  const std::wstring path = Wide(argv[2]);
  if (!::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, wanted)) {
    std::printf("FAILED: the access list of %s was not set (%lu)\n", argv[2], ::GetLastError());
    return 1;
  }
  ::LocalFree(wanted);
  PSECURITY_DESCRIPTOR present = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &present) != ERROR_SUCCESS) {
    std::printf("FAILED: the access list of %s cannot be read\n", argv[2]);
    return 1;
  }
  wchar_t* text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(present, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
  std::printf("%ls\n", text != nullptr ? text : L"");
  ::LocalFree(text);
  ::LocalFree(present);
  return 0;
}

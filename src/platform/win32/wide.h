// Shared by the Windows backend: names cross the platform door as UTF-8 and
// are handed to the wide (W) calls as UTF-16.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

// The layer has routines of these names; the system's A/W macros must not rename them.
#undef GetFileAttributes

#include <cstdint>
#include <string>
#include <string_view>

namespace halbek {

// UTF-16 of UTF-8 text; text that is not valid UTF-8 is taken in the ANSI
// code page, byte for byte, as the A calls would.
std::wstring Widen(std::string_view text);
// UTF-8 of UTF-16 text.
std::string Narrow(std::wstring_view text);
// Widen, with every '/' turned into '\' (for calls that take only '\').
std::wstring WidenPath(std::string_view text);
// WidenPath for the file and directory calls. A path too long for the
// system's usual limit is made absolute and given the "\\?\" form, in which
// the calls take up to 32767 characters; shorter paths stay as they are, so
// that they behave exactly as before.
std::wstring NativePath(std::string_view text);

// The error of the last failed call, never 0 (an unknown failure reads as
// ERROR_GEN_FAILURE), kept as the thread's last error for the caller.
int LastError();
// Sets the thread's last error and returns it.
int FailWith(DWORD code);

// 100 ns intervals between 1601-01-01 and 1970-01-01.
inline constexpr std::int64_t kFileTimeOf1970 = 116444736000000000LL;
inline constexpr std::int64_t kFileTimeTicksPerSecond = 10000000LL;

inline std::int64_t SecondsFromFileTime(const FILETIME& time) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  const std::int64_t since1970 = ticks - kFileTimeOf1970;
  // Whole seconds, rounded towards the past as on the other platform.
  return since1970 >= 0 ? since1970 / kFileTimeTicksPerSecond
                        : -((-since1970 + kFileTimeTicksPerSecond - 1) / kFileTimeTicksPerSecond);
}

}  // namespace halbek

// The running program and its process.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>

namespace halbek {

// kNativePathSeparator: the separator of the system's own paths (CGI programs
// get their working directory written with it). kErrorPathTooLong and
// kErrorInvalidArgument: the system's error codes for a path too long for it
// and for an argument it cannot take.
//
// kChildStartVariables: variables of the server's environment that every
// child program gets as well, when they are set: what programs of the system
// need to start at all (a Windows program without SystemDrive or TEMP may
// fail before its first line; a batch file needs COMSPEC and PATHEXT).
//
// kTlsConfigurationIsAdministrators: whether the TLS library's default
// configuration file lies where only administrators can write (POSIX: the
// distribution's, under /etc). On Windows there is no such place the library
// would know of, so it is told to read none.
//
// kDocumentationName: the documentation beside the programs, as the
// installation or the package lays it out.
#if defined(_WIN32)
inline constexpr char kDocumentationName[] = "README-Windows.txt";
inline constexpr bool kTlsConfigurationIsAdministrators = false;
inline constexpr std::array<const char*, 6> kChildStartVariables = {"SystemDrive", "windir", "TEMP",
                                                                    "TMP",         "PATHEXT", "COMSPEC"};
inline constexpr char kNativePathSeparator = '\\';
inline constexpr int kErrorPathTooLong = 206;     // ERROR_FILENAME_EXCED_RANGE
inline constexpr int kErrorInvalidArgument = 87;  // ERROR_INVALID_PARAMETER
#else
inline constexpr char kDocumentationName[] = "README.md";
inline constexpr bool kTlsConfigurationIsAdministrators = true;
inline constexpr std::array<const char*, 0> kChildStartVariables = {};
inline constexpr char kNativePathSeparator = '/';
inline constexpr int kErrorPathTooLong = ENAMETOOLONG;
inline constexpr int kErrorInvalidArgument = EINVAL;
#endif

// Absolute path of the running executable; argv0 when it cannot be found.
std::string ProgramPath(const char* argv0);
// Makes directory the working directory. 0 or error code.
int ChangeDirectory(const char* directory);
// Value of an environment variable of this process; false when unset.
bool GetEnvironmentValue(const char* name, std::string& value);
// This process's whole environment as a block (NAME=value entries, each
// ended by NUL, the block ended by an empty entry), for a program that is
// to run as the server does.
std::string EnvironmentBlock();
// Error code of the last failed call of this thread.
int LastErrorCode();
// Message text for an error code.
std::string ErrorMessage(int code);
// Raises the process's soft limit of open descriptors to its hard limit, so
// that thousands of connections fit (nothing to do where there is no such
// limit). Failing leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace halbek

// CGI: environment, process start and output relay.
#pragma once

#include <cstddef>

#include "config/config.h"
#include "content/routing.h"
#include "platform/process.h"

namespace halbek {

inline constexpr std::size_t kCgiEnvironmentSize = 20000;
inline constexpr std::size_t kCgiWorkingDirectorySize = 260;
inline constexpr std::size_t kCgiCommandLineSize = 1024;

// Fills the environment block (kCgiEnvironmentSize bytes, zero-filled) and the
// working directory (kCgiWorkingDirectorySize bytes, zero-filled) for the
// script at mappedPath.
void BuildCgiEnvironment(char* environmentBlock, const Connection& connection,
                         char* workingDirectory, const char* mappedPath);

// Runs the script with the handler's program. 1 when the program ran and its
// output was relayed; -1 with status 404 when it could not be started.
int RunCgi(const char* mappedPath, Connection& connection, const HandlerEntry& entry);

// Starts the program; 0 or the error code of the step that failed.
int StartProcess(const char* commandLine, const char* workingDirectory,
                 const char* environmentBlock, ChildProcess& child, PipeEnd& stdinWrite,
                 PipeEnd& stdoutRead);

// Writes the body to the child and relays its output behind a rewritten head. Returns 1.
int RelayCgiOutput(Connection& connection, PipeEnd& stdinWrite, PipeEnd& stdoutRead,
                   ChildProcess& child);

}  // namespace halbek

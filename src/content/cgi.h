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
// A POST body goes to the program in blocks of at most this size, one at a time.
inline constexpr std::size_t kCgiBodyBlock = 16 * 1024;

// Fills the environment block (kCgiEnvironmentSize bytes, zero-filled) and the
// working directory (kCgiWorkingDirectorySize bytes, zero-filled) for the
// script at mappedPath.
void BuildCgiEnvironment(char* environmentBlock, const Connection& connection,
                         char* workingDirectory, const char* mappedPath);

// Runs the script with the handler's program, hands it a POST body as the
// body arrives, and relays its output. 1 when the program's head reached the
// client (status holds the code it carried); -1 with status 404 when the
// program could not be started, or 500 when it gave no valid head in time.
int RunCgi(const char* mappedPath, Connection& connection, const HandlerEntry& entry);

// Starts the program; 0 or the error code of the step that failed.
int StartProcess(const char* commandLine, const char* workingDirectory,
                 const char* environmentBlock, ChildProcess& child, PipeEnd& stdinWrite,
                 PipeEnd& stdoutRead);

// Relays the program's output behind a rewritten head. The head must end
// within kCgiHeadSize bytes and Timeout of the call, with a status code from
// 100 to 599; else the program's process group is killed and the result is
// -1 with status 500 (nothing sent). A HEAD request gets the head alone. The
// group is also killed when the client goes away or the program falls silent
// for Timeout. 1 otherwise, with the code sent in status and the body bytes
// relayed in bytesSent.
int RelayCgiOutput(Connection& connection, PipeEnd& stdoutRead, ChildProcess& child);

}  // namespace halbek

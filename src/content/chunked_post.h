// A chunked POST body, read whole before its CGI program starts.
#pragma once

#include <cstdint>

#include "http/connection.h"
#include "platform/file.h"
#include "platform/process.h"

namespace halbek {

// The longest chunked body a program is given; a longer one is refused.
inline constexpr std::uint64_t kMaxChunkedBody = 256ULL * 1024 * 1024;

// Reads the request's chunked body (the bytes that came with the head first,
// then from the socket) and writes it, decoded, to a new temporary file in
// spool, rewound. 1 with contentLength and bodyReceived set to its length and
// the bytes after it kept in pending as the start of the next request; -1
// with status 400 (not a chunked body, or the client stopped or was slower
// than kMinBytesPerTimeout per Timeout), 413 (longer than kMaxChunkedBody) or
// 500 (no temporary file), and the connection then ends.
int SpoolChunkedBody(Connection& connection, File& spool);

// Writes the spooled body to the program's standard input; a program that
// takes nothing for timeoutMs (0: no limit) is given no more. false when the
// body did not go in whole.
bool FeedSpooledBody(File& spool, PipeEnd& stdinWrite, int timeoutMs);

}  // namespace halbek

// Error pages, redirects, the keep-alive rule and the file-sending loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/connection.h"
#include "platform/file.h"

namespace halbek {

inline constexpr std::size_t kTransferBufferSize = 8192;

// Applies the keep-alive rule (may set requestsLeft to 1) and returns the
// connection value: "Close" or "Keep-Alive".
const char* ApplyKeepAliveRule(Connection& connection);

// Answers the connection's status: a 302 with SendRedirect, an error status
// with its error page. 1, or -1 when nothing could be sent.
int SendErrorResponse(Connection& connection);
int SendRedirect(Connection& connection);

// Sends the head bytes already at the start of buffer (offset of them) and
// then exactly length bytes of the file (read from its start, as opened): the
// length its head announced, adding the file bytes sent to bytesSent. A file
// that grew since gives no more; one that shrank gives what it has, and the
// connection then ends (a console line says why). -1 when the very first
// read fails (nothing sent), else 1.
int SendFileBody(File& file, std::uint64_t length, char* buffer, std::size_t size, std::size_t offset,
                 Connection& connection);

// Sends count bytes of the file from offset, after a head that announced
// them, adding what went out to bytesSent; the count sent. Short of count,
// the connection ends (requestsLeft 1), with a console line when the file
// ended first.
std::uint64_t SendFileExactly(Connection& connection, File& file, std::uint64_t offset, std::uint64_t count);

}  // namespace halbek

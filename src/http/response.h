// Error pages, redirects, the keep-alive rule and the file-sending loop.
#pragma once

#include <cstddef>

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
// then the whole file (read from its start, as opened), adding the file bytes
// sent to bytesSent. -1 when the very first read fails (nothing sent), else 1.
int SendFileBody(File& file, char* buffer, std::size_t size, std::size_t offset,
                 Connection& connection);

}  // namespace halbek

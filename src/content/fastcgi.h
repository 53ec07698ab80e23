// FastCGI: scripts run by a long-lived responder over a socket, their answer
// relayed as a CGI program's is.
#pragma once

#include <string_view>

#include "config/config.h"
#include "content/routing.h"
#include "platform/file.h"

namespace halbek {

// The entry for the file at mappedPath: the one whose extension is the file
// name's last, whole and in any case (".php" takes x.PHP, not x.phps); the
// block's own entries first. Null when none.
const FastCgiEntry* FindFastCgi(const Connection& connection, std::string_view mappedPath);

// The front controller (FastCGIIndex) of the connection's block, else the
// process-wide one; empty when there is none.
std::string_view FastCgiIndexName(const Connection& connection);

// Sends the request to the entry's responder and relays its answer. A POST
// body, received whole beforehand, is its input: bodyFile when it lies in a
// file, else connection.body. With pathInfo (a front controller), the
// request's own path goes as PATH_INFO and scriptName names the script.
// 1 when an answer went out (status holds its code); -1 with status 502 when
// the responder cannot be reached or gave no valid head within Timeout.
int RunFastCgi(const char* mappedPath, Connection& connection, const FastCgiEntry& entry,
               const File* bodyFile = nullptr, std::string_view scriptName = {},
               std::string_view pathInfo = {});

// The largest number of connections kept to one responder address.
int FastCgiConnectionLimit();

}  // namespace halbek

// Request routing: mapping a request path to a file and choosing its handler.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "http/connection.h"
#include "platform/file.h"

namespace halbek {

inline constexpr std::size_t kMappedPathSize = 2048;
using MappedPath = std::array<char, kMappedPathSize>;

// GET and HEAD: 1 when the request is complete, -1 with status set.
int HandleGetRequest(Connection& connection);
// Builds the file-system path of the target into mappedPath (zero-filled by
// the caller); may rewrite uri to name an index file. 1, or -1 with status
// 400, 404 or 302. When the target is a file and opened is given, the file
// comes back open in it, so that it is opened and looked at once.
// With missing, it is set when the path passed every check but names no
// entry (a front controller may take it).
int MapRequestPath(Connection& connection, MappedPath& mappedPath, File* opened = nullptr,
                   bool* missing = nullptr);

// For a request whose path names nothing (MapRequestPath's missing): the
// block's FastCGI front controller (FastCGIIndex) in mappedPath, with its
// entry and its name as a request path ("/index.php"), when there is one, of
// a FastCGI extension, in a directory whose access file allows scripts. 1, or
// -1 with status 404.
int MapFrontController(Connection& connection, MappedPath& mappedPath, const FastCgiEntry*& entry,
                       std::string& scriptName);
// 0 when uri is acceptable, else the status to refuse it with (400 or 404).
int CheckUriSafety(const char* uri);

}  // namespace halbek

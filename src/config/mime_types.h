// The MIME type table: file extension to content type.
#pragma once

#include <cstddef>
#include <string_view>

#include "config/config.h"

namespace halbek {

inline constexpr std::size_t kContentTypeSize = 128;

// Loads the table from fileName (relative to the working directory). A missing
// file is reported on standard error; the table then stays empty. 0, or -1
// when the file cannot be read.
int LoadMimeTypes(const char* fileName, ServerConfig& config = serverConfig);

// Writes the content type for fileName (a path is fine) into contentType
// (kContentTypeSize bytes): the entry of its extension, else defaultType.
void GetMineType(const char* fileName, char* contentType, const ServerConfig& config = Config());

// The charset a response of contentType is to name: DefaultCharset for a
// text/* type that names no charset itself, else empty. By default that of
// the configuration the calling thread works under (its connection's).
std::string_view CharsetFor(std::string_view contentType, const ServerConfig& config = Config());

}  // namespace halbek

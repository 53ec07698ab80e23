// Per-directory access files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/connection.h"

namespace halbek {

// Only the first this many bytes of an access file are read.
inline constexpr std::size_t kAccessFileReadSize = 4096;

// Option bits (ACCESS_CGI, ACCESS_LIST, ACCESS_INCLUDES, ACCESS_NOCOMPRESS) of the access file in
// the directory that holds path; 0 when there is none.
std::uint32_t ReadAccessFile(const char* path);

}  // namespace halbek

// Validators of a static file: its entity tag, and the conditional headers
// (If-None-Match, If-Modified-Since, If-Range) judged against them.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/connection.h"
#include "platform/file.h"

namespace halbek {

// Room for the quoted tag of the largest values, with its NUL.
inline constexpr std::size_t kEntityTagSize = 64;

// The file's strong entity tag, quoted: its identity, size and modification
// time in hexadecimal. Returns the length written.
std::size_t FormatEntityTag(const FileAttributes& attributes, char* tag);

// Whether an If-None-Match list ("*", or entity tags separated by commas, weak
// or strong) names tag, compared weakly. A list that is not well formed
// names nothing.
bool EntityTagListMatches(std::string_view list, std::string_view tag);

// The client's copy is current: If-None-Match names the tag, or, without
// If-None-Match, the file has not changed since the If-Modified-Since date
// (a value that is not a date is not looked at).
bool IsNotModified(const Request& request, const FileAttributes& attributes, std::string_view tag);

// An If-Range value lets a range be sent: the same strong tag, or the date
// the file was last changed; true when there is none.
bool IfRangeHolds(const char* ifRange, const FileAttributes& attributes, std::string_view tag);

}  // namespace halbek

// Percent-escapes of request paths.
#pragma once

#include <string>
#include <string_view>

namespace halbek {

// Decodes the percent-escapes of a request path into out (appended after
// clearing it). false for a malformed escape, an encoded '/' and an encoded
// NUL, which would reach the file system unchecked.
bool DecodeRequestPath(std::string_view path, std::string& out);

// Appends path with every byte but letters, digits, "-._~" and '/' written as
// %XX: the result is a URL path that is safe in a header and in HTML as is.
void AppendEncodedPath(std::string& out, std::string_view path);

// Appends a query string as it came, but for the bytes that could end a
// quoted attribute or begin markup ('"', '\'', '<', '>', '\\', '`' and any
// byte outside visible ASCII), written as %XX.
void AppendEncodedQuery(std::string& out, std::string_view query);

}  // namespace halbek

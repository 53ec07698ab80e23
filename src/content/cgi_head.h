// The head a CGI program writes: its end, its fields, its status.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/response_model.h"

namespace halbek {

// The program's head must end within this many bytes of its output.
inline constexpr std::size_t kCgiHeadSize = 2048;
// The longest status text taken ("404 Not Found").
inline constexpr std::size_t kMaxCgiStatusText = 63;
// Room for the head as it is sent on: each line may gain a CR and a blank.
inline constexpr std::size_t kCgiFieldsSize = 2 * kCgiHeadSize;

// Where a head ends: the position after the line feed of its first empty line
// (LF or CR LF), looking for that line feed in head[from..); 0 while the head
// has not ended.
std::size_t FindCgiHeadEnd(std::string_view head, std::size_t from);

// What the head says about the answer.
struct CgiAnswer {
  int code = 200;
  std::string_view statusText = "200 OK";  // points into the head, or a constant
  long long contentLength = -1;            // -1: the program gave none
};

// Reads a complete head (up to and including its empty line; CRLF or LF line
// ends) into answer and writes its fields to fields (kCgiFieldsSize bytes) as
// "Name: value\r\n" lines in their order. Status sets the code and is not
// written; so are the fields the server writes itself (Date, Server) and those
// of the connection (Connection, Keep-Alive, Transfer-Encoding), and the
// Content-Length of a 204. Location without Status gives "302 Found". Returns the length written, or -1 for a
// head the program got wrong: a line that is no field, a Status without a
// code from 200 to 599, a Content-Length that is not a number or differs from
// another, no field at all.
int ParseCgiHead(std::string_view head, CgiAnswer& answer, char* fields);

// The value of the first field called name (any case) among the fields
// ParseCgiHead wrote (a view of no data when there is none).
std::string_view CgiFieldValue(std::string_view written, std::string_view name);
// Takes the Content-Length lines out of fields ParseCgiHead wrote; returns
// their new length.
std::size_t DropCgiContentLength(char* fields, std::size_t length);
// Whether the server may compress the program's answer: its status carries
// a body of the whole answer (not 206, 204 or 304), it names no
// Content-Encoding of its own, and its Cache-Control does not say
// no-transform.
bool ProgramAllowsCompression(const CgiAnswer& answer, std::string_view written);

// Fields a program's head may give at most: a line of three bytes ("X:\n")
// each, and the server's own before them.
inline constexpr std::size_t kMaxCgiResponseFields = kCgiHeadSize / 3 + 8;

// The answer a parsed head describes: its status, the server's Date, Server
// and framing fields, then the fields ParseCgiHead wrote (written, as views
// into it: it must outlive the answer), the Content-Length among them taken
// as the body's announced length. date and the storage must outlive it too.
void MakeCgiResponse(const CgiAnswer& answer, std::string_view written, const char* date, Response& response);

}  // namespace halbek

// A CGI program's head through FindCgiHeadEnd and ParseCgiHead: the fields
// sent on fit their buffer, are well-formed lines, and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "content/cgi_head.h"
#include "require.h"

using namespace halbek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  // Only the first kCgiHeadSize bytes are searched, so a head must end within them; an end of 0
  // drops the input, and any other end must lie within that limit, just after a line feed.
  const std::size_t end = FindCgiHeadEnd(output.substr(0, kCgiHeadSize), 0);
  if (end == 0) return 0;
  Require(end <= kCgiHeadSize && output[end - 1] == '\n', "head end");
  const std::string_view head = output.substr(0, end);

  CgiAnswer answer;
  char fields[kCgiFieldsSize];
  // A negative length is a refused head and is no failure; otherwise the fields must fit
  // kCgiFieldsSize and the status must be in range.
  const int length = ParseCgiHead(head, answer, fields);
  if (length < 0) return 0;
  Require(static_cast<std::size_t>(length) <= kCgiFieldsSize, "fields fit");
  Require(answer.code >= 200 && answer.code <= 599, "status code");
  Require(answer.statusText.size() >= 3 && answer.statusText.size() <= kMaxCgiStatusText,
          "status text");
  const std::string written(fields, static_cast<std::size_t>(length));
  // Each written line must end in CR LF with no bare CR or LF inside, and must hold ": " after a
  // name that is not empty.
  for (std::size_t at = 0; at < written.size();) {
    const std::size_t lineEnd = written.find("\r\n", at);
    Require(lineEnd != std::string::npos, "every line ends with CR LF");
    const std::string_view line(written.data() + at, lineEnd - at);
    Require(line.find_first_of("\r\n") == std::string_view::npos, "no bare CR or LF");
    Require(line.find(": ") != std::string_view::npos && line.find(':') > 0, "name and value");
    at = lineEnd + 2;
  }
  // What is sent on reads back as itself.
  CgiAnswer again;
  char fieldsAgain[kCgiFieldsSize];
  // The extra CR LF is the empty line that closes the head, so FindCgiHeadEnd must end it exactly
  // at its size.
  const std::string resent = written + "\r\n";
  Require(FindCgiHeadEnd(resent, 0) == resent.size(), "the sent head ends where it ends");
  const int lengthAgain = ParseCgiHead(resent, again, fieldsAgain);
  // With no fields, resent is just CR LF, which ParseCgiHead must refuse with -1.
  if (written.empty()) {
    Require(lengthAgain == -1, "a head of no field is refused");
    return 0;
  }
  Require(lengthAgain == length && written == std::string(fieldsAgain, static_cast<std::size_t>(lengthAgain)),
          "fields read back the same");
  Require(again.contentLength == answer.contentLength, "length read back the same");
  return 0;
}

// The head a CGI program writes: where it ends, what it says, what is sent on.
#include <gtest/gtest.h>

#include <string>

#include "content/cgi_head.h"

namespace halbek {
namespace {

// FindCgiHeadEnd returns the offset just past the empty line that ends the head, or 0 while there
// is none; LF and CRLF both end a line, even mixed, so "X: 1\r\n\nbody" ends at 7.
TEST(CgiHead, End) {
  struct {
    int line;
    std::string output;
    std::size_t end;  // 0: not ended
  } cases[] = {
      {__LINE__, "X: 1\r\n\r\nbody", 8},
      {__LINE__, "X: 1\n\nbody", 6},
      {__LINE__, "X:1\n\n", 5},  // shorter than six bytes
      {__LINE__, "X: 1\r\n\nbody", 7},
      {__LINE__, "X: 1\n\r\nbody", 7},
      {__LINE__, "\n", 1},
      {__LINE__, "\r\n", 2},
      {__LINE__, "X: 1\r\n", 0},
      {__LINE__, "X: 1\r\n\r", 0},
      {__LINE__, "X: 1\r\r\n", 0},  // a CR inside a line ends nothing
      {__LINE__, "X: 1\r\n\r\r\n", 0},
      {__LINE__, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FindCgiHeadEnd(c.output, 0), c.end);
    // Scanning on from any earlier length finds the same end.
    for (std::size_t from = 1; from < c.output.size() && c.end != 0; ++from) {
      std::size_t end = FindCgiHeadEnd(c.output.substr(0, from), 0);
      if (end == 0) end = FindCgiHeadEnd(c.output, from);
      EXPECT_EQ(end, c.end) << from;
    }
  }
}

// ParseCgiHead writes the fields to send on as "Name: value" lines ending in CRLF, with the blanks
// around each value trimmed, and returns their length or -1.
TEST(CgiHead, FieldsAndStatus) {
  // The 80-byte reason is expected back cut to kMaxCgiStatusText bytes.
  const std::string longReason = "299 " + std::string(80, 'x');
  struct {
    int line;
    std::string head;
    int code;  // 0: the program's error
    std::string status;
    // -1 when the program names no length.
    long long contentLength;
    std::string fields;
  } cases[] = {
      {__LINE__, "Content-type: text/plain\r\n\r\n", 200, "200 OK", -1, "Content-type: text/plain\r\n"},
      {__LINE__, "a:b\nC-D:\t e f \t\n\n", 200, "200 OK", -1, "a: b\r\nC-D: e f\r\n"},
      {__LINE__, "X: 1\r\nStatus: 404 Not Found\r\nY: 2\r\n\r\n", 404, "404 Not Found", -1, "X: 1\r\nY: 2\r\n"},
      {__LINE__, "status: 201\n\n", 201, "201", -1, ""},
      {__LINE__, "Status: " + longReason + "\n\n", 299, longReason.substr(0, kMaxCgiStatusText), -1, ""},
      {__LINE__, "Location: /x/\r\n\r\n", 302, "302 Found", -1, "Location: /x/\r\n"},
      {__LINE__, "Location: /x/\r\nStatus: 303 See Other\r\n\r\n", 303, "303 See Other", -1, "Location: /x/\r\n"},
      {__LINE__, "X-Status: 500 Oops\r\n\r\n", 200, "200 OK", -1, "X-Status: 500 Oops\r\n"},
      {__LINE__, "Content-Length: 12\r\nContent-Length: 12\r\n\r\n", 200, "200 OK", 12,
       "Content-Length: 12\r\nContent-Length: 12\r\n"},
      {__LINE__, "Date: x\nServer: y\nConnection: close\nkeep-alive: 1\nTransfer-Encoding: chunked\nZ: 1\n\n",
       200, "200 OK", -1, "Z: 1\r\n"},
      // A 204 says no length.
      {__LINE__, "Content-Length: 5\nX: 1\ncontent-length: 5\nStatus: 204\nY: 2\n\n", 204, "204", -1, "X: 1\r\nY: 2\r\n"},
      // The program's errors.
      {__LINE__, "Status: 100 Continue\n\n", 0, "", -1, ""},
      {__LINE__, "Status: 199\n\n", 0, "", -1, ""},
      {__LINE__, "Status: 600 Big\n\n", 0, "", -1, ""},
      {__LINE__, "Status: fine\n\n", 0, "", -1, ""},
      {__LINE__, "Status: 2000\n\n", 0, "", -1, ""},
      {__LINE__, "Status: 200 OK\nStatus: 404 No\n\n", 0, "", -1, ""},
      {__LINE__, "Content-Length: 1x\n\n", 0, "", -1, ""},
      {__LINE__, "Content-Length: 2\nContent-Length: 3\n\n", 0, "", -1, ""},
      {__LINE__, "Content-Length: 1234567890123456789\n\n", 0, "", -1, ""},
      {__LINE__, "just text\n\n", 0, "", -1, ""},
      {__LINE__, "X : 1\n\n", 0, "", -1, ""},
      {__LINE__, " X: 1\n\n", 0, "", -1, ""},
      {__LINE__, "X: a\rb\n\n", 0, "", -1, ""},
      {__LINE__, std::string("X: a\0b\n\n", 8), 0, "", -1, ""},
      {__LINE__, "\n", 0, "", -1, ""},
      {__LINE__, "\r\n", 0, "", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CgiAnswer answer;
    char fields[kCgiFieldsSize];
    const int length = ParseCgiHead(c.head, answer, fields);
    if (c.code == 0) {
      EXPECT_EQ(length, -1);
      continue;
    }
    ASSERT_GE(length, 0);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.statusText, c.status);
    EXPECT_EQ(answer.contentLength, c.contentLength);
    EXPECT_EQ(std::string(fields, static_cast<std::size_t>(length)), c.fields);
  }
}

TEST(CgiHead, TheLargestHeadFitsItsFields) {
  // Lines of three bytes grow the most when written whole.
  std::string head;
  while (head.size() + 3 + 1 <= kCgiHeadSize) head += "X:\n";
  // The loop keeps the head, with this final LF, within kCgiHeadSize.
  head += "\n";
  CgiAnswer answer;
  char fields[kCgiFieldsSize];
  const int length = ParseCgiHead(head, answer, fields);
  ASSERT_GT(length, 0);
  // Even the most-grown head must fit kCgiFieldsSize, so that size bounds what any accepted head
  // can write.
  EXPECT_LE(static_cast<std::size_t>(length), kCgiFieldsSize);
}

// Compression is refused when the program names any Content-Encoding, sends Cache-Control with
// no-transform in any case, or answers 206, 304 or 204; a length or another status such as 404
// does not stop it.
TEST(CgiHead, WhatTheServerMayCompress) {
  struct {
    int line;
    std::string head;
    bool allowed;
  } cases[] = {
      {__LINE__, "Content-Type: text/html\n\n", true},
      {__LINE__, "Content-Type: text/html\nContent-Length: 9000\n\n", true},
      {__LINE__, "Content-Type: text/html\ncontent-encoding: gzip\n\n", false},
      {__LINE__, "Content-Type: text/html\nContent-Encoding:\n\n", false},  // said, if empty
      {__LINE__, "Content-Type: text/html\nCache-Control: public, No-Transform\n\n", false},
      {__LINE__, "Content-Type: text/html\nCache-Control: no-store\n\n", true},
      {__LINE__, "Content-Type: text/html\nX-Content-Encoding: gzip\n\n", true},  // another field
      {__LINE__, "Status: 206 Partial Content\nContent-Type: text/html\n\n", false},
      {__LINE__, "Status: 304 Not Modified\n\n", false},
      {__LINE__, "Status: 204 No Content\n\n", false},
      {__LINE__, "Status: 404 Not Found\nContent-Type: text/html\n\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CgiAnswer answer;
    char fields[kCgiFieldsSize];
    const int length = ParseCgiHead(c.head, answer, fields);
    ASSERT_GE(length, 0);
    // The check reads both the parsed answer and the written fields, since the status lives only
    // in the answer.
    EXPECT_EQ(ProgramAllowsCompression(answer, {fields, static_cast<std::size_t>(length)}), c.allowed);
  }
}

TEST(CgiHead, FieldValuesAndTheLengthDropped) {
  CgiAnswer answer;
  char fields[kCgiFieldsSize];
  const int length = ParseCgiHead("Content-Type:  text/html; charset=utf-8 \nContent-Length: 12\nX-Type: a\n\n",
                                  answer, fields);
  ASSERT_GT(length, 0);
  const std::string_view written(fields, static_cast<std::size_t>(length));
  // Names are matched without regard to case, and the value comes back with its blanks trimmed.
  EXPECT_EQ(CgiFieldValue(written, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(CgiFieldValue(written, "Type"), "");  // a name is matched whole
  // A field that is absent gives a view with null data.
  EXPECT_EQ(CgiFieldValue(written, "Type").data(), nullptr);
  // DropCgiContentLength removes the Content-Length line from the written fields in place and
  // returns the length left.
  const std::size_t kept = DropCgiContentLength(fields, written.size());
  EXPECT_EQ(std::string(fields, kept), "Content-Type: text/html; charset=utf-8\r\nX-Type: a\r\n");
}

}  // namespace
}  // namespace halbek

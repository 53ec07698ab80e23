// The access-log line: layout, placeholders, escaping, the time field and the cut.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/access_log.h"

namespace halbek {
namespace {

// utcOffsetMinutes counts minutes east of UTC: 60 prints as +0100 and -300 as -0500.
CalendarTime Time(int year, int month, int day, int hour, int minute, int second, int offset) {
  CalendarTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.utcOffsetMinutes = offset;
  return t;
}

// The buffer holds kMaxLogLine bytes and a NUL; matching the returned length against strlen shows
// the formatter terminates the line and writes no NUL inside it.
std::string Line(const Connection& c, const CalendarTime& t) {
  char line[kMaxLogLine + 1];
  const std::size_t length = FormatAccessLogLine(c, t, line);
  EXPECT_EQ(length, std::strlen(line));
  return std::string(line, length);
}

TEST(AccessLog, CombinedLayoutWithNonePlaceholders) {
  Connection c;
  c.remoteAddress = "10.0.0.5";
  c.request.methodName = "GET";
  c.request.rawUri = "/index.html";
  c.request.protocol = "HTTP/1.1";
  c.request.status = 200;
  c.request.bytesSent = 1234;
  // Ident and user are always "-"; an unset referer or user agent is written as "none".
  EXPECT_EQ(Line(c, Time(2026, 12, 6, 14, 5, 9, 0)),
            "10.0.0.5 - - [06/Dec/2026:14:05:09 +0000] \"GET /index.html HTTP/1.1\" 200 1234 \"none\" \"none\"\r\n");
}

TEST(AccessLog, MissingFieldsAndLargeCounts) {
  Connection c;  // no address, no request line parsed at all
  c.request.status = 400;
  c.request.bytesSent = 5000000000LL;
  // A missing address becomes "-", a missing request line "none - none", and a byte count past 32
  // bits is written in full.
  EXPECT_EQ(Line(c, Time(2027, 1, 1, 0, 0, 0, 0)),
            "- - - [01/Jan/2027:00:00:00 +0000] \"none - none\" 400 5000000000 \"none\" \"none\"\r\n");
}

TEST(AccessLog, TimeFieldCarriesTheRealOffset) {
  struct Case {
    int line;
    int offset;
    const char* zone;
  } cases[] = {
      {__LINE__, 60, "+0100"},
      {__LINE__, -300, "-0500"},
      {__LINE__, 0, "+0000"},
      {__LINE__, 330, "+0530"},
      {__LINE__, -570, "-0930"},
  };
  Connection c;
  c.remoteAddress = "127.0.0.1";
  for (const Case& k : cases) {
    // Offsets print as sign, two-digit hours and two-digit minutes: 330 gives +0530 and -570 gives
    // -0930.
    const std::string line = Line(c, Time(2026, 3, 9, 8, 7, 6, k.offset));
    EXPECT_NE(line.find(std::string("[09/Mar/2026:08:07:06 ") + k.zone + "]"), std::string::npos)
        << "row at line " << k.line << ": " << line;
  }
}

TEST(AccessLog, ClientFieldsCannotForgeLines) {
  struct Case {
    int line;
    const char* agent;
    const char* logged;
  } cases[] = {
      {__LINE__, "curl/8.0", "curl/8.0"},
      {__LINE__, "a\r\n1.2.3.4 - - [x]", "a\\x0D\\x0A1.2.3.4 - - [x]"},
      {__LINE__, "say \"hi\"", "say \\\"hi\\\""},
      {__LINE__, "back\\slash", "back\\\\slash"},
      {__LINE__, "tab\there\x7f", "tab\\x09here\\x7F"},
      {__LINE__, "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  // Quote and backslash get a backslash; CR, LF, tab and DEL become \x with two uppercase hex
  // digits; bytes of 0x80 and up, as in UTF-8, pass through unchanged.
  for (const Case& k : cases) {
    Connection c;
    c.remoteAddress = "127.0.0.1";
    c.request.methodName = "GET";
    c.request.rawUri = "/";
    c.request.userAgent = k.agent;
    const std::string line = Line(c, Time(2026, 1, 2, 3, 4, 5, 0));
    EXPECT_NE(line.find(std::string("\"none\" \"") + k.logged + "\"\r\n"), std::string::npos)
        << "row at line " << k.line << ": " << line;
    // The only LF is the one ending the line, so an escaped agent can never start a line of its
    // own.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "row at line " << k.line;
  }
}

TEST(AccessLog, OverlongLineIsCutButKeepsItsLineEnd) {
  Connection c;
  c.remoteAddress = "127.0.0.1";
  c.request.methodName = "GET";
  c.request.rawUri = "/";
  const std::string referer(800, 'r');
  const std::string agent(800, 'a');
  c.request.referer = referer.c_str();
  c.request.userAgent = agent.c_str();
  // Two 800-byte fields push the line past kMaxLogLine, so the cut line fills it exactly and still
  // ends in CRLF.
  const std::string line = Line(c, Time(2026, 1, 2, 3, 4, 5, 0));
  EXPECT_EQ(line.size(), kMaxLogLine);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);

  // An escape sequence is never cut in half.
  const std::string controls(600, '\x01');
  // Each 0x01 byte becomes the four bytes \x01, 2400 in all; the cut falls between escapes, which
  // can leave the line shorter than kMaxLogLine, hence the check with LE.
  c.request.referer = controls.c_str();
  const std::string cut = Line(c, Time(2026, 1, 2, 3, 4, 5, 0));
  const std::size_t lastEscape = cut.rfind("\\x01");
  EXPECT_EQ(cut.substr(lastEscape, 4), "\\x01");
  EXPECT_EQ(cut.substr(cut.size() - 2), "\r\n");
  EXPECT_LE(cut.size(), kMaxLogLine);
}

}  // namespace
}  // namespace halbek

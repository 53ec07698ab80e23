// The console lines of a program without a console: whole lines out of the
// pieces they are printed in, and which of them are errors.
#include "runtime/console_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halbek {
namespace {

using Lines = std::vector<std::string>;

TEST(ConsoleLinesTest, PiecesBecomeWholeLinesWithoutTheirLineEnds) {
  ConsoleLines lines;
  // How filter loading prints: a name, then a failure without a line end, then the end.
  EXPECT_EQ(lines.Add("Loding Filters\r\nmy.dll\r\n"), (Lines{"Loding Filters", "my.dll"}));
  EXPECT_EQ(lines.Add("Could not load filter1"), Lines{});
  EXPECT_EQ(lines.Add("\r\n"), Lines{"Could not load filter1"});
  // Bare line ends, empty lines, and a CR inside a line that is no line end.
  EXPECT_EQ(lines.Add("a\n\r\nb\rc\r\n"), (Lines{"a", "", "b\rc"}));
  // A CR at the end of one piece and its LF in the next.
  EXPECT_EQ(lines.Add("d\r"), Lines{});
  EXPECT_EQ(lines.Add("\n"), Lines{"d"});
}

TEST(ConsoleLinesTest, ALineThatNeverEndsIsHandedOnAtTheLimit) {
  ConsoleLines lines;
  const std::string longText(kMaxConsoleLine + 10, 'x');
  const Lines out = lines.Add(longText + "\r\n");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], std::string(kMaxConsoleLine, 'x'));
  EXPECT_EQ(out[1], std::string(10, 'x'));
}

TEST(ConsoleLinesTest, ErrorsAreToldFromProgress) {
  const struct {
    int line;
    const char* text;
    bool error;
  } cases[] = {
      {__LINE__, "Error Line[3]: MaxThreadPoolSize ten is not a whole number; the line is ignored", true},
      {__LINE__, "Error line[14] Colour blue", true},
      {__LINE__, "Warning Line[10]: DocumentRoot htdocs: there is no directory /opt/halbek/htdocs", true},
      {__LINE__, "Port [8080] in use.", true},
      {__LINE__, "bind on HTTPsocket failed: error 10013, An attempt was made", true},
      {__LINE__, "listen on HTTPsocket failed.", true},
      {__LINE__, "Can't open log file", true},
      {__LINE__, "StartProcess error[2]", true},
      {__LINE__, "Could not load filter3", true},
      {__LINE__, "Error: Could not open config file", true},
      // A refused reload names its reason in its own line; the service has
      // no failure report of its own for it.
      {__LINE__, "Reload of C:/halbek/halbek.ini refused: Nothing to serve: C:/halbek/halbek.ini has no "
                 "<NewServer> block; the running configuration stays", true},
      {__LINE__, "Can't reopen log file access.log (Permission denied)", true},
      {__LINE__, "Configuration reloaded from C:/halbek/halbek.ini", false},
      {__LINE__, "HTTP Server Started: [127.0.0.1] on port 8080", false},
      {__LINE__, "Halbek 4.6", false},
      {__LINE__, "Loding Filters", false},
      {__LINE__, "Queue is full", false},
      {__LINE__, "Nothing to serve: C:/halbek/halbek.ini has no <NewServer> block", false},
      {__LINE__, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsErrorLine(c.text), c.error) << "case at line " << c.line;
  }
}

}  // namespace
}  // namespace halbek

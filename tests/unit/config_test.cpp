/*
 * Unit tests for the configuration parser and its helpers. They cover the line splitter, the level
 * and value checks, whole files parsed into ServerConfig with their console messages, number
 * ranges, flags per block, the start-up checks against the disk, the MIME type table and the
 * placement of TLS directives. They also check how replaced configurations are retired. Parse
 * writes the text into a TempDir file and runs ParseConfigFile with StartupChecks::Skip while
 * OutputCapture collects stdout; ParseAtStartUp runs the same with the checks against a real
 * directory. Most tests are tables whose rows carry __LINE__ and go through SCOPED_TRACE, so a
 * failure names its row; messages end in CR LF and are compared byte for byte.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/mime_types.h"
#include "config/parser.h"
#include "config/printable.h"

namespace halbek {
namespace {

// Sends file descriptor `fd` (stdout or stderr) to a temporary file until Take().
class OutputCapture {
 public:
  // Flushes the C streams first so earlier buffered output is not captured. The temporary file is
  // unlinked at once and lives on through its open descriptor, and dup keeps the original
  // descriptor so Take can put it back.
  explicit OutputCapture(int fd = STDOUT_FILENO) : fd_(fd) {
    std::fflush(nullptr);
    char path[] = "/tmp/halbek-config-out-XXXXXX";
    file_ = mkstemp(path);
    unlink(path);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  // Take runs on destruction too, so the redirection is undone even when an ASSERT leaves the test
  // early.
  ~OutputCapture() { Take(); }

  // Only the first call restores the descriptor and reads the file. After it saved_ is -1, so
  // later calls, including the destructor's, return the text already collected.
  std::string Take() {
    if (saved_ < 0) return text_;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    lseek(file_, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t got; (got = read(file_, buffer, sizeof buffer)) > 0;) text_.append(buffer, got);
    close(file_);
    return text_;
  }

 private:
  // The descriptor being redirected: STDOUT_FILENO by default, or STDERR_FILENO for messages the
  // code writes to stderr.
  int fd_;
  int file_ = -1;
  // A duplicate of the original descriptor while capturing; -1 once it has been restored.
  int saved_ = -1;
  std::string text_;
};

// Directories made inside it with mkdir are not tracked, so the tests that make them remove them
// with rmdir themselves, before the destructor's rmdir runs.
class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/halbek-config-XXXXXX";
    dir_ = mkdtemp(path);
  }
  ~TempDir() {
    for (const std::string& file : files_) unlink(file.c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    files_.push_back(path);
    return path;
  }
  // Builds a path without creating anything, for files that must not exist and for directories
  // made by the test.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Root() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// Puts a CR before each LF: "a\nb" becomes "a\r\nb". Text without an LF, such as a last line with
// no newline, comes back unchanged.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Parses text as a configuration file without the start-up checks that look
// at the disk and at the whole configuration; returns the console output.
std::string Parse(const std::string& text, ServerConfig& config) {
  TempDir dir;
  std::string path = dir.Write("halbek.ini", text);
  OutputCapture capture;
  // Returns 0 even when lines are reported; the test compares only the printed text and the model.
  EXPECT_EQ(ParseConfigFile(path.c_str(), config, StartupChecks::Skip), 0);
  return capture.Take();
}

// For tests that look only at the messages; the parsed configuration is thrown away.
std::string Parse(const std::string& text) {
  ServerConfig config;
  return Parse(text, config);
}

// ---------------------------------------------------------------------------
// The line splitter

TEST(SplitConfigLine, SplitsNameAndValue) {
  // result is 0 when the line has nothing to split, 1 when a name was found, and -1 or -2 for an
  // over-long name or value.
  struct Case {
    int line;
    const char* input;
    int result;
    const char* name;
    const char* value;
  };
  // A '#' starts a comment anywhere, even inside a value, so "/a#b" keeps only "/a". The first '<'
  // and the first '>' are turned into blanks and are not simply deleted. So "<a <b> >" reads as "a
  // <b  >", giving name "a" and value "<b  >", and "x>y <z" reads as "x y  z", giving value "y
  // z". Whitespace inside a value stays and trailing whitespace, CR included, is dropped.
  const Case cases[] = {
      {__LINE__, "", 0, "", ""},
      {__LINE__, " \t\r", 0, "", ""},
      {__LINE__, "# comment only", 0, "", ""},
      {__LINE__, "   # indented comment", 0, "", ""},
      {__LINE__, "<>", 0, "", ""},
      {__LINE__, "Timeout 30 # thirty seconds", 1, "Timeout", "30"},
      {__LINE__, "Alias /a#b /c", 1, "Alias", "/a"},
      {__LINE__, "<NewServer *>", 1, "NewServer", "*"},
      {__LINE__, "</NewServer>", 1, "/NewServer", ""},
      {__LINE__, "\t Alias  /icons/ \t /www/icons  dir \r", 1, "Alias", "/icons/ \t /www/icons  dir"},
      {__LINE__, "Name", 1, "Name", ""},
      {__LINE__, "a>b c>d", 1, "a>b", "c>d"},       // '>' stays without a '<'
      {__LINE__, "<a <b> >", 1, "a", "<b  >"},      // only the first of each
      {__LINE__, "x>y <z", 1, "x", "y  z"},         // the first '>' even before the '<'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // SplitConfigLine is given a char* and may write into the line, so each input is copied into a
    // writable buffer.
    char line[512];
    std::strcpy(line, c.input);
    // Both outputs start as "stale" to show the splitter clears them even when it finds nothing.
    char name[kSplitBufferSize] = "stale";
    char value[kSplitBufferSize] = "stale";
    EXPECT_EQ(SplitConfigLine(line, name, value), c.result);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(value, c.value);
  }
}

// kSplitBufferSize must hold a name or value of the greatest length plus its terminating NUL.
TEST(SplitConfigLine, NameAndValueLimits) {
  char name[kSplitBufferSize];
  char value[kSplitBufferSize];
  std::string line = std::string(kMaxNameLength, 'n') + " v";
  EXPECT_EQ(SplitConfigLine(line.data(), name, value), 1);
  EXPECT_EQ(std::strlen(name), kMaxNameLength);

  line = std::string(kMaxNameLength + 1, 'n') + " v";
  // One character too many in the name gives -1 and empties both outputs.
  EXPECT_EQ(SplitConfigLine(line.data(), name, value), -1);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(value, "");

  line = "Name " + std::string(kMaxValueLength, 'v');
  EXPECT_EQ(SplitConfigLine(line.data(), name, value), 1);
  EXPECT_EQ(std::strlen(value), kMaxValueLength);

  line = "Name " + std::string(kMaxValueLength + 1, 'v');
  // A value one character too long gives -2; the name is still returned and only the value is
  // emptied.
  EXPECT_EQ(SplitConfigLine(line.data(), name, value), -2);
  EXPECT_STREQ(name, "Name");
  EXPECT_STREQ(value, "");
}

// ---------------------------------------------------------------------------
// CheckDirective: every cell of the level table, and the value rule

TEST(CheckDirective, LevelTable) {
  // Global directives need no open block or host. Server directives need an open block and no open
  // host. VirtualHost directives need both, and any open host refuses the other two levels. The
  // messages always print "*", never the block's real address.
  const char* kInOrder = "";
  const char* kCantServer = "Error Line[7]: Can't use X in <NewServer *>\r\n";
  const char* kCantHost = "Error Line[7]: Can't use X in <VirtualHost *>\r\n";
  const char* kMustServer = "Error Line[7]: Must use X with <NewServer *>\r\n";
  const char* kMustHost = "Error Line[7]: Must use X with <VirtualHost *>\r\n";
  struct Case {
    int line;
    DirectiveLevel level;
    int inNewServer;
    int inVirtualHost;
    const char* message;
  };
  const Case cases[] = {
      {__LINE__, DirectiveLevel::Global, 0, 0, kInOrder},
      {__LINE__, DirectiveLevel::Global, 1, 0, kCantServer},
      {__LINE__, DirectiveLevel::Global, 1, 1, kCantHost},
      {__LINE__, DirectiveLevel::Global, 0, 1, kCantHost},
      {__LINE__, DirectiveLevel::Server, 0, 0, kMustServer},
      {__LINE__, DirectiveLevel::Server, 1, 0, kInOrder},
      {__LINE__, DirectiveLevel::Server, 1, 1, kCantHost},
      {__LINE__, DirectiveLevel::Server, 0, 1, kCantHost},
      {__LINE__, DirectiveLevel::VirtualHost, 0, 0, kMustHost},
      {__LINE__, DirectiveLevel::VirtualHost, 1, 0, kMustHost},
      {__LINE__, DirectiveLevel::VirtualHost, 1, 1, kInOrder},
      {__LINE__, DirectiveLevel::VirtualHost, 0, 1, kMustServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ParserState state;
    state.lineNumber = 7;
    state.inNewServer = c.inNewServer;
    state.inVirtualHost = c.inVirtualHost;
    OutputCapture capture;
    // "v" satisfies ValueRule::Required, so only the level can cause a message. The result is 1
    // exactly when something was printed.
    int result = CheckDirective(state, c.level, ValueRule::Required, "v", "X");
    EXPECT_EQ(capture.Take(), c.message);
    EXPECT_EQ(result, c.message[0] == '\0' ? 0 : 1);
  }
}

// The value check runs before the level check, so a line that is wrong in both ways prints only
// the value message.
TEST(CheckDirective, ValueRuleComesFirst) {
  ParserState state;
  state.lineNumber = 3;
  state.inNewServer = 1;  // a wrong level too: the value message wins
  {
    OutputCapture capture;
    EXPECT_EQ(CheckDirective(state, DirectiveLevel::Global, ValueRule::Required, "", "Timeout"), 1);
    EXPECT_EQ(capture.Take(), "Error Line[3]: You must give a value for Timeout \r\n");
  }
  {
    OutputCapture capture;
    // A null value counts as missing, just as an empty one does.
    EXPECT_EQ(CheckDirective(state, DirectiveLevel::Global, ValueRule::Required, nullptr, "Timeout"), 1);
    EXPECT_EQ(capture.Take(), "Error Line[3]: You must give a value for Timeout \r\n");
  }
  {
    OutputCapture capture;
    // ValueRule::Forbidden refuses any value. Its message differs in form from the required-value
    // one and has no trailing blank.
    EXPECT_EQ(CheckDirective(state, DirectiveLevel::Global, ValueRule::Forbidden, "x", "/NewServer"), 1);
    EXPECT_EQ(capture.Take(), "Error Line[3]: /NewServer must not have value\r\n");
  }
}

// ---------------------------------------------------------------------------
// Console messages of whole files, with bare LF and with CR LF line ends

TEST(ParseConfigFile, Messages) {
  struct Case {
    int line;
    const char* text;
    const char* output;
  };
  // An unknown directive is echoed as "Error line[n] name value", with a lower-case "line" and no
  // colon. Names such as TIMEOUT and sErVeRrOoT are matched regardless of case, yet the table
  // expects defaulttype written in lower case to be echoed as unknown. AddHandler is accepted
  // outside every block even without a value, but inside a block it is echoed as unknown.
  const Case cases[] = {
      {__LINE__, "Bogus 1 2\n", "Error line[1] Bogus 1 2\r\n"},
      {__LINE__, "Bogus\n", "Error line[1] Bogus \r\n"},
      {__LINE__, "defaulttype text/html\n", "Error line[1] defaulttype text/html\r\n"},
      {__LINE__, "TIMEOUT 5\nsErVeRrOoT /x/\nDefaultType a/b\n", ""},
      {__LINE__, "Timeout\n", "Error Line[1]: You must give a value for Timeout \r\n"},
      {__LINE__, "# c\nport 80\n", "Error Line[2]: Must use port with <NewServer *>\r\n"},
      {__LINE__, "PORT 80\n", "Error Line[1]: Must use PORT with <NewServer *>\r\n"},
      {__LINE__, "NewServer *\nAddHandler cgi .cgi\n", "Error line[2] AddHandler cgi .cgi\r\n"},
      {__LINE__, "NewServer *\nVirtualHost h\n/NewServer\nAddHandler cgi .cgi\n", "Error Line[3]: Can't use /NewServer in <VirtualHost *>\r\n"},
      {__LINE__, "AddHandler\n", ""},
      {__LINE__, "NewServer *\n/NewServer x\nTimeout 1\n", "Error Line[2]: /NewServer must not have value\r\n"},
      {__LINE__, "NewServer *\nNewServer *\n", "Error Line[2]: Can't use NewServer in <NewServer *>\r\n"},
      {__LINE__, "NewServer *\nVirtualHost a\nVirtualHost b\n", "Error Line[3]: Can't use VirtualHost in <VirtualHost *>\r\n"},
      {__LINE__, "NewServer *\nVirtualHost a\nTimeout 1\n", "Error Line[3]: Can't use Timeout in <VirtualHost *>\r\n"},
      {__LINE__, "NewServer *\nVirtualHost a\n/NewServer\nDocumentRoot d\n/VirtualHost\nTimeout 1\n",
       "Error Line[3]: Can't use /NewServer in <VirtualHost *>\r\n"
       "Error Line[4]: Must use DocumentRoot with <NewServer *>\r\n"
       "Error Line[5]: Must use /VirtualHost with <NewServer *>\r\n"},
      {__LINE__, "NewServer *\nVirtualHost a\nMaxQueueSize 5\n", ""},
      {__LINE__, "MaxQueueSize\n", "Error Line[1]: You must give a value for MaxQueueSize \r\n"},
      {__LINE__, "NewServer *\nport\n", "Error Line[2]: You must give a value for port \r\n"},
      {__LINE__, "DocumentRoot d\n", "Error Line[1]: Must use DocumentRoot with <VirtualHost *>\r\n"},
      {__LINE__, "<NewServer *>\n<port 80>\n</NewServer>\n", ""},
      {__LINE__, "NewServer *\nDirectoryIndex a b c d e f\n", "Error Line[2]: Too many names for DirectoryIndex\r\n"},
      {__LINE__, "DocumentRoot d # no comment in the message\n", "Error Line[1]: Must use DocumentRoot with <VirtualHost *>\r\n"},
      {__LINE__, "Bogus", "Error line[1] Bogus \r\n"},  // last line without a newline
  };
  // Every row runs twice, with LF and with CR LF line ends, and must print the same text both
  // times, so a CR before the LF is never part of a name or value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Parse(c.text), c.output) << "LF";
    EXPECT_EQ(Parse(WithCrLf(c.text)), c.output) << "CR LF";
  }
}

TEST(ParseConfigFile, OverLongNamesAndValuesMakeTheLineANoOp) {
  ServerConfig config;
  std::string name255(kMaxNameLength, 'n');
  // The second line's name is one character over the limit; the third has a name of exactly the
  // limit and no value, so it passes the splitter and is echoed as unknown. The fourth line's
  // value is over the limit, so TypesConfig keeps its default.
  std::string text = "Timeout 7\n" + std::string(kMaxNameLength + 1, 'n') + " 1\n" + name255 + "\n" +
                     "TypesConfig " + std::string(kMaxValueLength + 1, 'v') + "\n";
  EXPECT_EQ(Parse(text, config), "Error Line[2]: Name is to long\r\n"
                                 "Error line[3] " + name255 + " \r\n"
                                 "Error Line[4]: Value is to long\r\n");
  EXPECT_EQ(config.typesConfig, "mime_types.txt");
  // Timeout is given in seconds and stored in milliseconds: 7 becomes 7000. The reported lines
  // after it leave it alone.
  EXPECT_EQ(config.timeout, 7000);
}

TEST(ParseConfigFile, LineNumbersCountEveryPhysicalLine) {
  const std::string text = "\n\n# comment\nBogus a\n\n\n   \nBogus b";
  // Blank, comment and whitespace-only lines all count: "Bogus a" is the fourth line of the text,
  // and "Bogus b", with no newline, is the eighth.
  EXPECT_EQ(Parse(text), "Error line[4] Bogus a\r\nError line[8] Bogus b\r\n");
  EXPECT_EQ(Parse(WithCrLf(text)), "Error line[4] Bogus a\r\nError line[8] Bogus b\r\n");
}

// Control bytes, including CR, LF and NUL, and every byte that is not part of a well-formed UTF-8
// sequence become \x and two upper-case hex digits. Well-formed sequences of printable characters
// pass through unchanged.
TEST(Printable, EscapesWhatATerminalWouldNotShow) {
  struct Case {
    int line;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {__LINE__, "plain text ~!", "plain text ~!"},
      {__LINE__, "tab\there\r\n", "tab\\x09here\\x0D\\x0A"},
      {__LINE__, std::string("nul\0", 4), "nul\\x00"},
      {__LINE__, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € and an emoji
      {__LINE__, "\xc2\x85\xc2\xa0", "\\xC2\\x85\xc2\xa0"},           // C1 control; no-break space is shown
      {__LINE__, "\xc0\xaf\xe0\x80\xaf", "\\xC0\\xAF\\xE0\\x80\\xAF"},  // over-long forms
      {__LINE__, "\xed\xa0\x80", "\\xED\\xA0\\x80"},                    // a surrogate
      {__LINE__, "cut \xe2\x82", "cut \\xE2\\x82"},                        // a sequence cut short
      {__LINE__, "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},            // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Printable(c.input), c.output);
  }
}

TEST(ParseConfigFile, EchoedTextIsEscaped) {
  // The echo of an unknown line goes through the same escaping, so control bytes in the file reach
  // the terminal only as text. The DEL byte is escaped too, while the well-formed two-byte
  // character is kept.
  EXPECT_EQ(Parse("B\x1b[2Jogus v\x07\x7f\xff \xc3\xa9\xc2\x9b\n"),
            "Error line[1] B\\x1B[2Jogus v\\x07\\x7F\\xFF \xc3\xa9\\xC2\\x9B\r\n");
}

TEST(ParseConfigFile, ReadsFilesLongerThanOneChunk) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "# padding comment\n";
  ServerConfig config;
  EXPECT_EQ(Parse(text + "Timeout 5\nBogus", config), "Error line[3002] Bogus \r\n");
  EXPECT_EQ(config.timeout, 5000);
}

TEST(ParseConfigFile, ClosingTagTable) {
  struct Case {
    int line;
    // Named sXY below: X is the open-block flag and Y the open-host flag that the prefix leaves
    // set. s01 is reached by a /NewServer refused inside a host.
    const char* prefix;  // brings the parser into the state
    const char* tag;
    const char* message;       // %d: the tag's line
    // kGlobalLine prints nothing only when no block is open; kHostLine prints kNeedServer when a
    // host is open without a block. So the probe's message shows which flags the tag left behind.
    const char* probe;         // a line that shows the flags after the tag
    const char* probeMessage;  // %d: the probe's line
  };
  const char* s00 = "";
  const char* s10 = "NewServer *\n";
  const char* s11 = "NewServer *\nVirtualHost h\n";
  const char* s01 = "NewServer *\nVirtualHost h\n/NewServer\n";
  const char* kHostLine = "DocumentRoot d";
  const char* kGlobalLine = "Timeout 1";
  const char* kNeedServer = "Error Line[%d]: Must use DocumentRoot with <NewServer *>\r\n";
  const char* kInServer = "Error Line[%d]: Can't use Timeout in <NewServer *>\r\n";
  const Case cases[] = {
      {__LINE__, s10, "/NewServer x", "Error Line[%d]: /NewServer must not have value\r\n", kGlobalLine, ""},
      {__LINE__, s11, "</VirtualHost x>", "Error Line[%d]: /VirtualHost must not have value\r\n", kGlobalLine, kInServer},
      {__LINE__, s00, "/NewServer", "Error Line[%d]: Must use /NewServer with <NewServer *>\r\n", kGlobalLine, ""},
      {__LINE__, s10, "/NewServer", "", kGlobalLine, ""},
      {__LINE__, s11, "/NewServer", "Error Line[%d]: Can't use /NewServer in <VirtualHost *>\r\n", kHostLine, kNeedServer},
      {__LINE__, s01, "/NewServer", "Error Line[%d]: Can't use /NewServer in <VirtualHost *>\r\n", kHostLine, kNeedServer},
      {__LINE__, s00, "/VirtualHost", "Error Line[%d]: Must use /VirtualHost with <VirtualHost *>\r\n", kGlobalLine, ""},
      {__LINE__, s10, "/VirtualHost", "Error Line[%d]: Must use /VirtualHost with <VirtualHost *>\r\n", kGlobalLine, kInServer},
      {__LINE__, s11, "/VirtualHost", "", kGlobalLine, kInServer},
      {__LINE__, s01, "</VIRTUALHOST>", "Error Line[%d]: Must use /VIRTUALHOST with <NewServer *>\r\n", kGlobalLine, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string prefix = c.prefix;
    // The tag's line is one past the prefix's newline count; the probe's line follows it.
    int tagLine = static_cast<int>(std::count(prefix.begin(), prefix.end(), '\n')) + 1;
    char expected[512];
    // snprintf returns the length it wrote, so the probe's message is appended right after the
    // tag's.
    int length = std::snprintf(expected, sizeof expected, c.message, tagLine);
    std::snprintf(expected + length, sizeof expected - length, c.probeMessage, tagLine + 1);
    // The prefix alone may already print errors, as s01 does; those are expected again at the
    // front of the full run.
    std::string before = Parse(prefix);
    // Rows with a forbidden value show that the tag still closes. After "/NewServer x" the global
    // probe is accepted, and after "</VirtualHost x>" it meets the block and not the host. Names
    // are echoed as written, so </VIRTUALHOST> appears in upper case.
    EXPECT_EQ(Parse(prefix + c.tag + "\n" + c.probe + "\n"), before + expected);
  }
}

// ---------------------------------------------------------------------------
// The model a file produces

TEST(ParseConfigFile, FillsTheModel) {
  ServerConfig config;
  const char* text =
      "SERVERROOT /srv/www/\n"
      "Timeout 60\n"
      "KeepAliveTimeout 2\n"
      "MaxKeepAliveRequests 50\n"
      "MinThreadPoolSize 3\n"
      "MaxThreadPoolSize 9\n"
      "MaxQueueSize 11\n"
      "DefaultType application/octet-stream\n"
      "TypesConfig types.txt\n"
      "AccessFileName .access\n"
      "ErrorFiles errors\n"
      "AddFilter filters/one.so\n"
      "AddFilter two.so\n"
      "Alias /icons/   /share/icons dir\n"
      "Alias /single\n"
      "AddHandler cgi-script .cgi\n"
      "AddHandler\n"
      "<NewServer 127.0.0.1>\n"
      "port 8080\n"
      "DirectoryIndex index.html index.htm\n"
      "ServerLog access.log\n"
      "<VirtualHost localhost>\n"
      "DocumentRoot htdocs\n"
      "</VirtualHost>\n"
      "<VirtualHost other>\n"
      "DocumentRoot other\n"
      "</VirtualHost>\n"
      "</NewServer>\n"
      "NewServer *\n"
      "/NewServer\n";
  // The trailing slash of SERVERROOT is kept as given.
  ASSERT_EQ(Parse(text, config), "");
  EXPECT_EQ(config.serverRoot, "/srv/www/");
  // Both time-outs are stored in milliseconds: 60 s gives 60000 and 2 s gives 2000. The other
  // numbers are stored as written.
  EXPECT_EQ(config.timeout, 60000);
  EXPECT_EQ(config.keepAliveTimeout, 2000);
  EXPECT_EQ(config.maxKeepAliveRequests, 50);
  EXPECT_EQ(config.minThreadPoolSize, 3);
  EXPECT_EQ(config.maxThreadPoolSize, 9);
  EXPECT_EQ(config.maxQueueSize, 11);
  EXPECT_EQ(config.defaultType, "application/octet-stream");
  EXPECT_EQ(config.typesConfig, "types.txt");
  EXPECT_EQ(config.accessFileName, ".access");
  EXPECT_EQ(config.errorFiles, "errors");
  ASSERT_EQ(config.filters.size(), 2u);
  EXPECT_EQ(config.filters.front().libraryPath, "filters/one.so");
  EXPECT_EQ(config.filters.back().libraryPath, "two.so");
  ASSERT_EQ(config.aliases.size(), 2u);
  // Alias splits at the first run of blanks; the rest of the value, inner blank included, is the
  // path.
  EXPECT_EQ(config.aliases[0].alias, "/icons/");
  EXPECT_EQ(config.aliases[0].path, "/share/icons dir");
  // An Alias without a path, and an AddHandler without any value, still add an entry, with empty
  // fields.
  EXPECT_EQ(config.aliases[1].alias, "/single");
  EXPECT_EQ(config.aliases[1].path, "");
  ASSERT_EQ(config.handlers.size(), 2u);
  EXPECT_EQ(config.handlers[0].handler, "cgi-script");
  EXPECT_EQ(config.handlers[0].extension, ".cgi");
  EXPECT_EQ(config.handlers[1].handler, "");
  EXPECT_EQ(config.handlers[1].extension, "");

  ASSERT_EQ(config.serverBlocks.size(), 2u);
  const ServerBlock& block = config.serverBlocks.front();
  EXPECT_EQ(block.address, "127.0.0.1");
  EXPECT_EQ(block.port, 8080);
  EXPECT_EQ(block.directoryIndex[0], "index.html");
  EXPECT_EQ(block.directoryIndex[1], "index.htm");
  // DirectoryIndex fills its slots in order and leaves the rest empty.
  EXPECT_EQ(block.directoryIndex[2], "");
  EXPECT_EQ(block.serverLog, "access.log");
  ASSERT_EQ(block.virtualHosts.size(), 2u);
  EXPECT_EQ(block.virtualHosts[0].hostName, "localhost");
  EXPECT_EQ(block.virtualHosts[0].documentRoot, "htdocs");
  EXPECT_EQ(block.virtualHosts[1].hostName, "other");
  EXPECT_EQ(block.virtualHosts[1].documentRoot, "other");
  const ServerBlock& second = config.serverBlocks.back();
  // A block opened with "*" and no port line keeps port 0 and has no hosts.
  EXPECT_EQ(second.address, "*");
  EXPECT_EQ(second.port, 0);
  EXPECT_TRUE(second.virtualHosts.empty());
}

TEST(ParseConfigFile, EmptyOrMissingFileKeepsDefaults) {
  ServerConfig config;
  // An empty file and a file of only comments both parse without a message. Called on the same
  // configuration, they leave it as it was.
  EXPECT_EQ(Parse("", config), "");
  EXPECT_EQ(Parse("# nothing\n\n", config), "");
  TempDir dir;
  // A missing file gives -1, and the defaults below are unchanged.
  EXPECT_EQ(ParseConfigFile(dir.Path("missing.ini").c_str(), config), -1);
  const ServerConfig defaults;
  // Default time-outs in milliseconds: 300000 is 300 s and 1500 is 1.5 s.
  EXPECT_EQ(config.timeout, 300000);
  EXPECT_EQ(config.keepAliveTimeout, 1500);
  EXPECT_EQ(config.maxKeepAliveRequests, 100);
  EXPECT_EQ(config.minThreadPoolSize, 5);
  EXPECT_EQ(config.maxThreadPoolSize, 100);
  EXPECT_EQ(config.maxQueueSize, 100);
  EXPECT_EQ(config.defaultType, "text/plain");
  EXPECT_EQ(config.typesConfig, "mime_types.txt");
  EXPECT_EQ(config.accessFileName, "access.txt");
  EXPECT_TRUE(config.serverBlocks.empty());
}

// A number that is not whole or out of range is reported and ignored; pool
// sizes and time-outs that cannot work are replaced by the nearest working value.
TEST(ParseConfigFile, Numbers) {
  struct Case {
    int line;
    const char* text;
    const char* output;
    // A pointer to member, so one table covers several int fields of ServerConfig.
    int ServerConfig::*field;
    int value;
  };
  // A leading '+' is accepted, and anything after the number rejects the line. Timeout is at most
  // 2147483 seconds because it is stored times 1000 in an int: 2147483000 fits under 2147483647,
  // while 2147484000 does not. A negative Timeout becomes 0 with an error, and 0 itself only
  // warns.
  const Case cases[] = {
      {__LINE__, "Timeout 30 # comment\n", "", &ServerConfig::timeout, 30000},
      {__LINE__, "Timeout +7\n", "", &ServerConfig::timeout, 7000},
      {__LINE__, "Timeout abc\n", "Error Line[1]: Timeout abc is not a whole number; the line is ignored\r\n",
       &ServerConfig::timeout, 300000},
      {__LINE__, "Timeout 5\nTimeout 12abc\n",
       "Error Line[2]: Timeout 12abc is not a whole number; the line is ignored\r\n", &ServerConfig::timeout, 5000},
      {__LINE__, "Timeout\n", "Error Line[1]: You must give a value for Timeout \r\n", &ServerConfig::timeout, 300000},
      {__LINE__, "Timeout 2147484\n",
       "Error Line[1]: Timeout 2147484 is out of range (at most 2147483); the line is ignored\r\n",
       &ServerConfig::timeout, 300000},
      {__LINE__, "Timeout 2147483\n", "", &ServerConfig::timeout, 2147483000},
      {__LINE__, "Timeout 0\n", "Warning Line[1]: Timeout 0 sets no time limit: clients may hold workers for ever\r\n",
       &ServerConfig::timeout, 0},
      {__LINE__, "Timeout -99999999999\n",
       "Error Line[1]: Timeout -99999999999 is negative; using 0, no time limit: clients may hold workers for ever\r\n",
       &ServerConfig::timeout, 0},
      {__LINE__, "Timeout -5\n",
       "Error Line[1]: Timeout -5 is negative; using 0, no time limit: clients may hold workers for ever\r\n",
       &ServerConfig::timeout, 0},
      {__LINE__, "KeepAliveTimeout 0\n",
       "Warning Line[1]: KeepAliveTimeout 0 sets no time limit: clients may hold workers for ever\r\n",
       &ServerConfig::keepAliveTimeout, 0},
      {__LINE__, "KeepAliveTimeout -1\n",
       "Error Line[1]: KeepAliveTimeout -1 is out of range (0 to 2147483); the line is ignored\r\n",
       &ServerConfig::keepAliveTimeout, 1500},
      {__LINE__, "MaxKeepAliveRequests -5\n", "", &ServerConfig::maxKeepAliveRequests, -5},
      {__LINE__, "MaxKeepAliveRequests 2 3\n",
       "Error Line[1]: MaxKeepAliveRequests 2 3 is not a whole number; the line is ignored\r\n",
       &ServerConfig::maxKeepAliveRequests, 100},
      {__LINE__, "MaxKeepAliveRequests 99999999999\n",
       "Error Line[1]: MaxKeepAliveRequests 99999999999 is out of range (-2147483648 to 2147483647); the line is ignored\r\n",
       &ServerConfig::maxKeepAliveRequests, 100},
      {__LINE__, "MaxKeepAliveRequests 99999999999999999999999\n",
       "Error Line[1]: MaxKeepAliveRequests 99999999999999999999999 is not a whole number; the line is ignored\r\n",
       &ServerConfig::maxKeepAliveRequests, 100},
      {__LINE__, "MaxThreadPoolSize ten\n",
       "Error Line[1]: MaxThreadPoolSize ten is not a whole number; the line is ignored\r\n",
       &ServerConfig::maxThreadPoolSize, 100},
      {__LINE__, "MinThreadPoolSize 0\nMaxThreadPoolSize 0\n",
       "Error Line[2]: MaxThreadPoolSize 0 leaves no worker; using 1\r\n", &ServerConfig::maxThreadPoolSize, 1},
      {__LINE__, "MinThreadPoolSize 0\nMaxThreadPoolSize -3\n",
       "Error Line[2]: MaxThreadPoolSize -3 leaves no worker; using 1\r\n", &ServerConfig::maxThreadPoolSize, 1},
      {__LINE__, "MinThreadPoolSize -2\n", "Error Line[1]: MinThreadPoolSize -2 is negative; using 0\r\n",
       &ServerConfig::minThreadPoolSize, 0},
      {__LINE__, "MinThreadPoolSize 0\n", "", &ServerConfig::minThreadPoolSize, 0},
      {__LINE__, "MaxQueueSize 0\n", "Error Line[1]: MaxQueueSize 0 holds no connection; using 1\r\n",
       &ServerConfig::maxQueueSize, 1},
      {__LINE__, "NewServer *\nMaxQueueSize -1\n", "Error Line[2]: MaxQueueSize -1 holds no connection; using 1\r\n",
       &ServerConfig::maxQueueSize, 1},
      // The minimum follows the most workers, reported on the later of the two lines.
      {__LINE__, "MinThreadPoolSize 20\n\nMaxThreadPoolSize 8\n",
       "Error Line[3]: MinThreadPoolSize 20 is above MaxThreadPoolSize 8; using 8 for both\r\n",
       &ServerConfig::minThreadPoolSize, 8},
      {__LINE__, "MaxThreadPoolSize 3\n",
       "Error Line[1]: MinThreadPoolSize 5 is above MaxThreadPoolSize 3; using 3 for both\r\n",
       &ServerConfig::minThreadPoolSize, 3},
      {__LINE__, "MaxThreadPoolSize 0\n",
       "Error Line[1]: MaxThreadPoolSize 0 leaves no worker; using 1\r\n"
       "Error Line[1]: MinThreadPoolSize 5 is above MaxThreadPoolSize 1; using 1 for both\r\n",
       &ServerConfig::minThreadPoolSize, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ServerConfig config;
    EXPECT_EQ(Parse(c.text, config), c.output);
    EXPECT_EQ(config.*c.field, c.value);
  }
}

TEST(ParseConfigFile, AcceptRanges) {
  struct Case {
    int line;
    const char* text;
    bool acceptRanges;
    const char* output;
  };
  // AcceptRanges is global only. On and Off match regardless of case, the last line wins, and a
  // refused value leaves the earlier setting.
  const Case cases[] = {
      {__LINE__, "", false, ""},
      {__LINE__, "AcceptRanges On\n", true, ""},
      {__LINE__, "acceptranges ON\n", true, ""},
      {__LINE__, "AcceptRanges on\nAcceptRanges off\n", false, ""},
      {__LINE__, "AcceptRanges On # resumable downloads\n", true, ""},
      {__LINE__, "AcceptRanges On\nAcceptRanges yes\n", true, "Error Line[2]: AcceptRanges must be On or Off\r\n"},
      {__LINE__, "AcceptRanges\n", false, "Error Line[1]: You must give a value for AcceptRanges \r\n"},
      {__LINE__, "NewServer *\nAcceptRanges On\n", false, "Error Line[2]: Can't use AcceptRanges in <NewServer *>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ServerConfig config;
    EXPECT_EQ(Parse(c.text, config), c.output);
    EXPECT_EQ(config.acceptRanges, c.acceptRanges);
  }
}

TEST(ParseConfigFile, ProxyProtocolIsOnOrOffPerServerBlock) {
  struct Case {
    int line;
    const char* text;
    std::vector<bool> blocks;  // proxyProtocol of each block
    const char* output;
  };
  // ProxyProtocol is kept per block: each NewServer starts with it off, and it is accepted only
  // inside a block and outside any host.
  const Case cases[] = {
      {__LINE__, "NewServer *\n", {false}, ""},
      {__LINE__, "NewServer *\nProxyProtocol On\n/NewServer\nNewServer [::1]\n", {true, false}, ""},
      {__LINE__, "NewServer *\nproxyprotocol ON\nProxyProtocol off\n", {false}, ""},
      {__LINE__, "NewServer *\nProxyProtocol On\nProxyProtocol v2\n", {true},
       "Error Line[3]: ProxyProtocol must be On or Off\r\n"},
      {__LINE__, "NewServer *\nProxyProtocol\n", {false}, "Error Line[2]: You must give a value for ProxyProtocol \r\n"},
      {__LINE__, "ProxyProtocol On\nNewServer *\n", {false}, "Error Line[1]: Must use ProxyProtocol with <NewServer *>\r\n"},
      {__LINE__, "NewServer *\nVirtualHost a\nProxyProtocol On\n", {false},
       "Error Line[3]: Can't use ProxyProtocol in <VirtualHost *>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ServerConfig config;
    EXPECT_EQ(Parse(c.text, config), c.output);
    std::vector<bool> blocks;
    for (const ServerBlock& block : config.serverBlocks) blocks.push_back(block.proxyProtocol);
    EXPECT_EQ(blocks, c.blocks);
  }
}

TEST(ParseConfigFile, Http2PerBlockFollowsTlsUnlessSet) {
  struct Case {
    int line;
    const char* text;
    std::vector<bool> blocks;  // Http2Enabled of each block
    int maxStreams;
    const char* output;
  };
  // Without an Http2 line, Http2Enabled follows whether the block has TLS files. In the first row
  // the second block has a certificate and a key and gets true, while an explicit Http2 line wins
  // over that. Http2MaxStreams is global, 1 to 1000, and without a block the list of blocks is
  // empty.
  constexpr int kDefault = kDefaultHttp2MaxStreams;
  const Case cases[] = {
      {__LINE__, "NewServer *\n/NewServer\nNewServer [::1]\nTLSCertificate c\nTLSKey k\n", {false, true}, kDefault, ""},
      {__LINE__, "NewServer *\nhttp2 ON\n/NewServer\nNewServer [::1]\nTLSCertificate c\nHttp2 off\n", {true, false},
       kDefault, ""},
      {__LINE__, "NewServer *\nHttp2 On\nHttp2 h2c\n", {true}, kDefault, "Error Line[3]: Http2 must be On or Off\r\n"},
      {__LINE__, "Http2 On\nNewServer *\n", {false}, kDefault, "Error Line[1]: Must use Http2 with <NewServer *>\r\n"},
      {__LINE__, "Http2MaxStreams 1\n", {}, 1, ""},
      {__LINE__, "Http2MaxStreams 1000\n", {}, kMostHttp2MaxStreams, ""},
      {__LINE__, "Http2MaxStreams 1001\n", {}, kDefault,
       "Error Line[1]: Http2MaxStreams 1001 is out of range (1 to 1000); the line is ignored\r\n"},
      {__LINE__, "Http2MaxStreams 0\n", {}, kDefault,
       "Error Line[1]: Http2MaxStreams 0 is out of range (1 to 1000); the line is ignored\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ServerConfig config;
    EXPECT_EQ(Parse(c.text, config), c.output);
    std::vector<bool> blocks;
    for (const ServerBlock& block : config.serverBlocks) blocks.push_back(Http2Enabled(block));
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(config.http2MaxStreams, c.maxStreams);
  }
}

TEST(ParseConfigFile, PrecompressedAndDefaultCharset) {
  struct Case {
    int line;
    const char* text;
    bool precompressed;
    const char* charset;
    const char* output;
  };
  // DefaultCharset must be a bare charset name: a value with a parameter or in quotes is refused
  // and the earlier value stays. Precompressed, like AcceptRanges, is On or Off outside every
  // block.
  const Case cases[] = {
      {__LINE__, "", false, "", ""},
      {__LINE__, "Precompressed On\nDefaultCharset utf-8\n", true, "utf-8", ""},
      {__LINE__, "precompressed ON\nprecompressed off\ndefaultcharset ISO-8859-1\n", false, "ISO-8859-1", ""},
      {__LINE__, "Precompressed On\nPrecompressed 1\n", true, "", "Error Line[2]: Precompressed must be On or Off\r\n"},
      {__LINE__, "DefaultCharset utf-8\nDefaultCharset utf-8;x=1\n", false, "utf-8",
       "Error Line[2]: DefaultCharset must be a charset name\r\n"},
      {__LINE__, "DefaultCharset \"utf-8\"\n", false, "", "Error Line[1]: DefaultCharset must be a charset name\r\n"},
      {__LINE__, "DefaultCharset\n", false, "", "Error Line[1]: You must give a value for DefaultCharset \r\n"},
      {__LINE__, "NewServer *\nPrecompressed On\n", false, "", "Error Line[2]: Can't use Precompressed in <NewServer *>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ServerConfig config;
    EXPECT_EQ(Parse(c.text, config), c.output);
    EXPECT_EQ(config.precompressed, c.precompressed);
    EXPECT_EQ(config.defaultCharset, c.charset);
  }
}

TEST(CharsetFor, OnlyTextTypesThatNameNone) {
  ServerConfig config;
  // With no default charset, the result is empty whatever the type.
  EXPECT_EQ(CharsetFor("text/plain", config), "");
  config.defaultCharset = "utf-8";
  // The charset is added only to text/ types, with any case of the type name, and only when no
  // charset parameter is present; other parameters do not matter.
  for (const char* type : {"text/plain", "text/html", "TEXT/CSS", "text/html; level=1"}) {
    EXPECT_EQ(CharsetFor(type, config), "utf-8") << type;
  }
  // A charset parameter in any case counts as present. A type without a subtype and a type that
  // only begins with "text" get nothing.
  for (const char* type : {"image/png", "application/javascript", "text", "text/html; charset=latin1",
                           "text/plain;CHARSET=x", "textual/x"}) {
    EXPECT_EQ(CharsetFor(type, config), "") << type;
  }
}

TEST(ParseConfigFile, PortIsAWholeNumberFrom1To65535) {
  struct Case {
    int line;
    const char* value;
    const char* output;  // %s: the value
    int port;
  };
  const char* kNotWhole = "Error Line[2]: port %s is not a whole number; the line is ignored\r\n";
  const char* kOutOfRange = "Error Line[2]: port %s is out of range (1 to 65535); the line is ignored\r\n";
  // The value is rejected if anything follows the digits, and it must lie from 1 to 65535. A
  // rejected port leaves the block at 0.
  const Case cases[] = {
      {__LINE__, "8080", "", 8080},
      {__LINE__, "65535", "", 65535},
      {__LINE__, "80x92", kNotWhole, 0},
      {__LINE__, "http", kNotWhole, 0},
      {__LINE__, "70000", kOutOfRange, 0},
      {__LINE__, "0", kOutOfRange, 0},
      {__LINE__, "-1", kOutOfRange, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ServerConfig config;
    char expected[256];
    // A valid row's format has no %s and is empty, so the expected output is empty.
    std::snprintf(expected, sizeof expected, c.output, c.value);
    EXPECT_EQ(Parse(std::string("NewServer *\nport ") + c.value + "\n", config), expected);
    ASSERT_EQ(config.serverBlocks.size(), 1u);
    EXPECT_EQ(config.serverBlocks.front().port, c.port);
  }
  ServerConfig config;
  Parse("NewServer *\nport 81\nport 80x92\n", config);
  // A rejected later port line does not reset a port already set.
  EXPECT_EQ(config.serverBlocks.front().port, 81);  // the earlier line stays
}

TEST(ParseConfigFile, RepeatedDirectives) {
  ServerConfig config;
  // The second DirectoryIndex overwrites only the slots it names: "d" replaces slot 0, and "b" and
  // "c" from the first line remain. DefaultType, ServerLog and DocumentRoot simply take their last
  // value.
  Parse("DefaultType a/b\nDefaultType c/d\n"
        "NewServer *\nDirectoryIndex a b c\nDirectoryIndex d\nServerLog one\nServerLog two\n"
        "VirtualHost h\nDocumentRoot x\nDocumentRoot y\n",
        config);
  EXPECT_EQ(config.defaultType, "c/d");
  const ServerBlock& block = config.serverBlocks.front();
  EXPECT_EQ(block.directoryIndex[0], "d");
  EXPECT_EQ(block.directoryIndex[1], "b");
  EXPECT_EQ(block.directoryIndex[2], "c");
  EXPECT_EQ(block.directoryIndex[3], "");
  EXPECT_EQ(block.serverLog, "two");
  EXPECT_EQ(block.virtualHosts.front().documentRoot, "y");
}

TEST(ParseConfigFile, DirectoryIndexKeepsTheFirstFiveNames) {
  ServerConfig config;
  // Tabs and runs of blanks, leading ones included, separate the names. The first five are kept,
  // and one message covers all the extra names.
  EXPECT_EQ(Parse("NewServer *\nDirectoryIndex \ta  b\tc d e f g\n", config),
            "Error Line[2]: Too many names for DirectoryIndex\r\n");
  const ServerBlock& block = config.serverBlocks.front();
  const char* expected[kDirectoryIndexSlots] = {"a", "b", "c", "d", "e"};
  for (std::size_t i = 0; i < kDirectoryIndexSlots; ++i) EXPECT_EQ(block.directoryIndex[i], expected[i]);
}

TEST(ParseConfigFile, AngleBracketsAreOptional) {
  ServerConfig with;
  ServerConfig without;
  // Each line may be wrapped in angle brackets or not, and both files must build the same model.
  EXPECT_EQ(Parse("<NewServer 10.0.0.1>\n<port 81>\n<VirtualHost a>\n<DocumentRoot d>\n</VirtualHost>\n</NewServer>\n", with), "");
  EXPECT_EQ(Parse("NewServer 10.0.0.1\nport 81\nVirtualHost a\nDocumentRoot d\n/VirtualHost\n/NewServer\n", without), "");
  ASSERT_EQ(with.serverBlocks.size(), 1u);
  ASSERT_EQ(without.serverBlocks.size(), 1u);
  for (const ServerConfig* config : {&with, &without}) {
    const ServerBlock& block = config->serverBlocks.front();
    EXPECT_EQ(block.address, "10.0.0.1");
    EXPECT_EQ(block.port, 81);
    ASSERT_EQ(block.virtualHosts.size(), 1u);
    EXPECT_EQ(block.virtualHosts[0].hostName, "a");
    EXPECT_EQ(block.virtualHosts[0].documentRoot, "d");
  }
}

// A line reported as misplaced or without its value changes nothing, not
// even the block it would belong to had the file closed nothing.
TEST(ParseConfigFile, ReportedLinesAreNotApplied) {
  ServerConfig config;
  // Once the first block closes, block and host lines stay unapplied to it, even though it was the
  // last block opened. In the second block, which is never closed, the refused Timeout, the
  // valueless ServerLog and the DefaultType and port inside host b change nothing. Leaving a block
  // open at the end of the file prints no message.
  EXPECT_EQ(Parse("NewServer *\nport 80\nVirtualHost a\nDocumentRoot d\n/VirtualHost\n/NewServer\n"
                  "port 81\nServerLog late.log\nDocumentRoot late\nDirectoryIndex late.html\n"
                  "NewServer *\nTimeout 9\nServerLog\nVirtualHost b\nDefaultType x/y\nport 82\n/VirtualHost\n",
                  config),
            "Error Line[7]: Must use port with <NewServer *>\r\n"
            "Error Line[8]: Must use ServerLog with <NewServer *>\r\n"
            "Error Line[9]: Must use DocumentRoot with <VirtualHost *>\r\n"
            "Error Line[10]: Must use DirectoryIndex with <NewServer *>\r\n"
            "Error Line[12]: Can't use Timeout in <NewServer *>\r\n"
            "Error Line[13]: You must give a value for ServerLog \r\n"
            "Error Line[15]: Can't use DefaultType in <VirtualHost *>\r\n"
            "Error Line[16]: Can't use port in <VirtualHost *>\r\n");
  const ServerBlock& first = config.serverBlocks.front();
  EXPECT_EQ(first.port, 80);
  EXPECT_EQ(first.serverLog, "");
  EXPECT_EQ(first.directoryIndex[0], "");
  EXPECT_EQ(first.virtualHosts[0].documentRoot, "d");
  const ServerBlock& second = config.serverBlocks.back();
  EXPECT_EQ(second.port, 0);
  EXPECT_EQ(second.virtualHosts[0].hostName, "b");
  EXPECT_EQ(config.timeout, 300000);
  EXPECT_EQ(config.defaultType, "text/plain");
}

// An opening line that only lacks the closing line before it still opens its
// block; one without a value opens nothing the next lines could fill.
TEST(ParseConfigFile, OpeningLinesWithoutTheirClosingLine) {
  ServerConfig config;
  EXPECT_EQ(Parse("NewServer 10.0.0.1\nVirtualHost a\nVirtualHost b\nNewServer 10.0.0.2\nport 82\n"
                  "NewServer\nport 83\nVirtualHost c\nDocumentRoot e\n",
                  config),
            "Error Line[3]: Can't use VirtualHost in <VirtualHost *>\r\n"
            "Error Line[4]: Can't use NewServer in <VirtualHost *>\r\n"
            "Error Line[6]: You must give a value for NewServer \r\n");
  ASSERT_EQ(config.serverBlocks.size(), 2u);
  const ServerBlock& first = config.serverBlocks.front();
  ASSERT_EQ(first.virtualHosts.size(), 2u);
  EXPECT_EQ(first.virtualHosts[1].hostName, "b");
  const ServerBlock& second = config.serverBlocks.back();
  EXPECT_EQ(second.address, "10.0.0.2");
  EXPECT_EQ(second.port, 82);
  EXPECT_TRUE(second.virtualHosts.empty());
}

TEST(ParseConfigFile, DirectivesWithoutTheirBlockAreIgnored) {
  ServerConfig config;
  // A VirtualHost outside every block opens nothing, so the DocumentRoot after it is told it needs
  // a block and not a host. The later NewServer block gets only h2, with no DocumentRoot.
  std::string output = Parse("port 81\nDirectoryIndex a\nServerLog l\nVirtualHost h\nDocumentRoot d\n"
                             "/VirtualHost\nNewServer *\nVirtualHost h2\n",
                             config);
  EXPECT_EQ(output, "Error Line[1]: Must use port with <NewServer *>\r\n"
                    "Error Line[2]: Must use DirectoryIndex with <NewServer *>\r\n"
                    "Error Line[3]: Must use ServerLog with <NewServer *>\r\n"
                    "Error Line[4]: Must use VirtualHost with <NewServer *>\r\n"
                    "Error Line[5]: Must use DocumentRoot with <NewServer *>\r\n"
                    "Error Line[6]: Must use /VirtualHost with <NewServer *>\r\n");
  ASSERT_EQ(config.serverBlocks.size(), 1u);
  const ServerBlock& block = config.serverBlocks.front();
  EXPECT_EQ(block.port, 0);
  EXPECT_EQ(block.serverLog, "");
  EXPECT_EQ(block.directoryIndex[0], "");
  ASSERT_EQ(block.virtualHosts.size(), 1u);
  EXPECT_EQ(block.virtualHosts[0].hostName, "h2");
  EXPECT_EQ(block.virtualHosts[0].documentRoot, "");
}

TEST(ParseConfigFile, ValuesWiderThanTheirFieldAreRefused) {
  struct Case {
    int line;
    const char* name;
    std::string ServerConfig::*field;
  };
  const Case cases[] = {
      {__LINE__, "TypesConfig", &ServerConfig::typesConfig},
      {__LINE__, "DefaultType", &ServerConfig::defaultType},
      {__LINE__, "AccessFileName", &ServerConfig::accessFileName},
      {__LINE__, "ErrorFiles", &ServerConfig::errorFiles},
  };
  // fits is the longest value a field holds, kFieldSize - 1 characters; wide is one character more
  // and is refused.
  std::string fits(kFieldSize - 1, 'f');
  std::string wide(kFieldSize, 'w');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ServerConfig config;
    std::string name = c.name;
    // The refused second line leaves the value of the first in place.
    EXPECT_EQ(Parse(name + " " + fits + "\n" + name + " " + wide + "\n", config),
              "Error Line[2]: Value of " + name + " is to long\r\n");
    EXPECT_EQ(config.*c.field, fits);
  }
  {
    ServerConfig config;
    std::string address(kAddressSize - 1, 'a');
    // The over-wide NewServer address opens no block, so the port line after it is misplaced. The
    // first block, whose address fits, is the only one.
    EXPECT_EQ(Parse("NewServer " + address + "\n/NewServer\nNewServer " + address + "a\nport 1\n"
                    "AddFilter " + fits + "\nAddFilter " + wide + "\n",
                    config),
              "Error Line[3]: Value of NewServer is to long\r\n"
              "Error Line[4]: Must use port with <NewServer *>\r\n"
              "Error Line[6]: Value of AddFilter is to long\r\n");
    ASSERT_EQ(config.serverBlocks.size(), 1u);
    EXPECT_EQ(config.serverBlocks.front().address, address);
    ASSERT_EQ(config.filters.size(), 1u);
    EXPECT_EQ(config.filters.front().libraryPath, fits);
  }

  ServerConfig config;
  // ServerLog is limited only by the splitter's kMaxValueLength, not by kFieldSize. An Alias is
  // refused whole when either its alias or its path is too wide, and an AddHandler whose extension
  // is too wide adds no handler.
  std::string text = "NewServer *\nServerLog " + std::string(kMaxValueLength, 'l') + "\n" +
                     "VirtualHost " + fits + "\nVirtualHost " + wide + "\n" +
                     "DocumentRoot " + fits + "\nDocumentRoot " + wide + "\n/VirtualHost\n/NewServer\n" +
                     "Alias /a " + fits + "\nAlias /b " + wide + "\nAlias " + wide + " /c\n" +
                     "AddHandler h " + wide + "\n";
  EXPECT_EQ(Parse(text, config), "Error Line[4]: Value of VirtualHost is to long\r\n"
                                 "Error Line[6]: Value of DocumentRoot is to long\r\n"
                                 "Error Line[10]: Value of Alias is to long\r\n"
                                 "Error Line[11]: Value of Alias is to long\r\n"
                                 "Error Line[12]: Value of AddHandler is to long\r\n");
  const ServerBlock& block = config.serverBlocks.front();
  EXPECT_EQ(block.serverLog.size(), kMaxValueLength);  // the splitter's limit comes first
  ASSERT_EQ(block.virtualHosts.size(), 1u);
  EXPECT_EQ(block.virtualHosts[0].hostName, fits);
  EXPECT_EQ(block.virtualHosts[0].documentRoot, fits);
  ASSERT_EQ(config.aliases.size(), 1u);
  EXPECT_EQ(config.aliases[0].path, fits);
  EXPECT_TRUE(config.handlers.empty());
}

// ---------------------------------------------------------------------------
// Start-up checks: what the whole configuration and the disk show

// Parses dir/name with the start-up checks, serverRoot set to dir/ as the
// programs set it; returns the console output and the nothing-to-serve text.
std::string ParseAtStartUp(const std::string& dir, const char* name, ServerConfig& config, std::string& nothing,
                           int expectedResult = 0) {
  // The server root ends with '/', so relative DocumentRoot values are joined to it directly, as
  // the warnings below show with root + "missing".
  config.serverRoot = dir + "/";
  // Preset so the test can see the call overwrite it, with an empty string when there is something
  // to serve.
  nothing = "stale";
  OutputCapture capture;
  EXPECT_EQ(ParseConfigFile((dir + "/" + name).c_str(), config, StartupChecks::Run, &nothing), expectedResult);
  return capture.Take();
}

TEST(StartupChecks, NothingToServeNamesTheFileAndWhy) {
  TempDir dir;
  const std::string ini = dir.Path("halbek.ini");
  struct Case {
    int line;
    const char* text;  // null: no file
    std::string nothing;
  };
  // The rows share one file name. The first row runs before any file exists, and each row unlinks
  // the file at the end, so every row starts without one. A file that cannot be read gives -1 and
  // names the system's error text in parentheses. A file without directives and a file with no
  // NewServer block both return 0 with a reason.
  const Case cases[] = {
      {__LINE__, nullptr, "Nothing to serve: cannot read " + ini + " (No such file or directory)"},
      {__LINE__, "", "Nothing to serve: " + ini + " holds no directive"},
      {__LINE__, "# only a comment\n\n", "Nothing to serve: " + ini + " holds no directive"},
      {__LINE__, "Timeout 5\n", "Nothing to serve: " + ini + " has no <NewServer> block"},
      {__LINE__, "port 80\n", "Nothing to serve: " + ini + " has no <NewServer> block"},
      {__LINE__, "NewServer *\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.text != nullptr) dir.Write("halbek.ini", c.text);
    ServerConfig config;
    std::string nothing;
    std::string output = ParseAtStartUp(dir.Root(), "halbek.ini", config, nothing, c.text ? 0 : -1);
    EXPECT_EQ(nothing, c.nothing);
    if (c.nothing.empty()) {
      EXPECT_EQ(output, "");
    } else {
      // The nothing-to-serve line is the last one printed.
      ASSERT_GE(output.size(), c.nothing.size() + 2);
      // Besides the expected tail, output may hold parse messages printed before it, such as the
      // misplaced port in the fifth row.
      EXPECT_EQ(output.substr(output.size() - c.nothing.size() - 2), c.nothing + "\r\n");
    }
    unlink(ini.c_str());
  }
}

// As Windows editors save it: a UTF-8 mark is passed over; UTF-16 (with its
// mark, either byte order) gets one line that names the encoding to use.
TEST(StartupChecks, EncodingMarksOfWindowsEditors) {
  using namespace std::string_literals;
  TempDir dir;
  const std::string ini = dir.Path("halbek.ini");
  const std::string utf16 = "Nothing to serve: " + ini + " is saved as UTF-16 (\"Unicode\"); save it as UTF-8 or ANSI";
  struct Case {
    int line;
    std::string text;
    std::string output;  // all that is printed
  };
  const Case cases[] = {
      {__LINE__, "\xEF\xBB\xBFNewServer *\nport 8080\n", ""},
      {__LINE__, "\xEF\xBB\xBF" "Colour blue\nNewServer *\n", "Error line[1] Colour blue\r\n"},
      {__LINE__, "\xFF\xFEN\0e\0w\0S\0e\0r\0v\0e\0r\0 \0*\0\r\0\n\0"s, utf16 + "\r\n"},
      {__LINE__, "\xFE\xFF\0N\0e\0w\0S\0e\0r\0v\0e\0r\0 \0*\0\n"s, utf16 + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    dir.Write("halbek.ini", c.text);
    ServerConfig config;
    std::string nothing;
    EXPECT_EQ(ParseAtStartUp(dir.Root(), "halbek.ini", config, nothing, 0), c.output);
    // Something to serve, so nothing is empty, exactly when nothing was printed or only an
    // unknown-directive echo was; the UTF-16 rows must set it.
    EXPECT_EQ(nothing.empty(), c.output.empty() || c.output.starts_with("Error line"));
  }
}

TEST(StartupChecks, BytesOfThePathThatAreNotPrintableAreEscaped) {
  TempDir dir;
  // A directory whose name holds control bytes and a byte that is not UTF-8. halbek.ini is never
  // written into it, so reading fails.
  const std::string odd = dir.Path("a\x1b]0;x\x07\xff");
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  ServerConfig config;
  std::string nothing;
  const std::string output = ParseAtStartUp(odd, "halbek.ini", config, nothing, -1);
  rmdir(odd.c_str());
  // The path in the message goes through the same escaping as echoed lines: each such byte appears
  // as \x and two upper-case hex digits, and the rest stays as it is.
  EXPECT_EQ(output, "Nothing to serve: cannot read " + dir.Path("a\\x1B]0;x\\x07\\xFF") +
                        "/halbek.ini (No such file or directory)\r\n");
}

TEST(StartupChecks, DocumentRootThatIsNoDirectoryIsWarnedAbout) {
  TempDir dir;
  const std::string root = dir.Path("");
  ASSERT_EQ(mkdir((root + "htdocs").c_str(), 0700), 0);  // the server root ends with '/' 
  dir.Write("file", "");
  // Host a's directory exists and gets no warning. Host b is checked only for its last
  // DocumentRoot, so "gone" on the sixth line is never reported. Host c names a regular file,
  // which is not a directory.
  dir.Write("halbek.ini",
            "NewServer *\n"
            "VirtualHost a\nDocumentRoot htdocs\n/VirtualHost\n"
            "VirtualHost b\nDocumentRoot gone\nDocumentRoot missing\n/VirtualHost\n"
            "VirtualHost c\nDocumentRoot file\n/VirtualHost\n"
            "/NewServer\n");
  ServerConfig config;
  std::string nothing;
  const std::string output = ParseAtStartUp(dir.Root(), "halbek.ini", config, nothing);
  rmdir((root + "htdocs").c_str());
  EXPECT_EQ(output, "Warning Line[7]: DocumentRoot missing: there is no directory " + root + "missing\r\n"
                    "Warning Line[10]: DocumentRoot file: there is no directory " + root + "file\r\n");
  // Warnings about roots do not leave the server with nothing to serve.
  EXPECT_EQ(nothing, "");
}

TEST(StartupChecks, VirtualHostWithoutDocumentRootIsWarnedAboutAtItsLine) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Path("htdocs").c_str(), 0700), 0);
  // Host b has no DocumentRoot. Host c's is refused as too long, so it too has none. The host
  // after the block is outside every block.
  dir.Write("halbek.ini",
            "NewServer *\n"
            "VirtualHost a\nDocumentRoot htdocs\n/VirtualHost\n"
            "VirtualHost b\n/VirtualHost\n"
            "VirtualHost c\nDocumentRoot " + std::string(kFieldSize, 'x') + "\n/VirtualHost\n"
            "/NewServer\n"
            "VirtualHost nowhere\n/VirtualHost\n");
  ServerConfig config;
  std::string nothing;
  const std::string output = ParseAtStartUp(dir.Root(), "halbek.ini", config, nothing);
  rmdir(dir.Path("htdocs").c_str());
  // A host outside every block is reported where it stands, and only there.
  EXPECT_EQ(output, "Error Line[8]: Value of DocumentRoot is to long\r\n"
                    "Error Line[11]: Must use VirtualHost with <NewServer *>\r\n"
                    "Error Line[12]: Must use /VirtualHost with <NewServer *>\r\n"
                    "Warning Line[5]: VirtualHost b has no DocumentRoot: its requests are answered with 404\r\n"
                    "Warning Line[7]: VirtualHost c has no DocumentRoot: its requests are answered with 404\r\n");
}

// ---------------------------------------------------------------------------
// The MIME type table

std::string MimeType(const char* fileName, const ServerConfig& config) {
  // Starts as "stale" to show that GetMineType always writes the buffer, even when the answer is
  // empty.
  char contentType[kContentTypeSize] = "stale";
  GetMineType(fileName, contentType, config);
  return contentType;
}

TEST(MimeTypes, LoadsAndLooksUp) {
  TempDir dir;
  // Lines end in CR LF or in bare LF. Angle brackets and trailing comments are allowed as in the
  // main file, and a value keeps its inner blanks. The .long entry has a type of kContentTypeSize
  // characters and the next one an extension of kFieldSize characters; lookups of them give the
  // default type.
  std::string path = dir.Write("mime_types.txt",
                               "# types\r\n"
                               ".html text/html\r\n"
                               ".HTM   text/html # old\r\n"
                               "\r\n"
                               "<.gz> application/gzip\n"
                               ".txt text/plain\n"
                               ".TXT text/other\n"
                               ".long " + std::string(kContentTypeSize, 't') + "\n" +
                               "." + std::string(kFieldSize, 'e') + " x/y\n" +
                               ".bare\n"
                               ".multi a/b; charset=utf-8");
  ServerConfig config;
  config.defaultType = "default/type";
  LoadMimeTypes(path.c_str(), config);
  struct Case {
    int line;
    const char* fileName;
    const char* contentType;
  };
  // Extensions match regardless of case, and only the part after the last dot of the last path
  // part counts. "archive.tar.gz" uses .gz, while "old.site/data" has no extension and gets the
  // default. notes.TXT finds the earlier .txt entry. An entry without a type gives an empty
  // string, not the default, and neither "x." nor a longer or shorter extension matches an entry.
  const Case cases[] = {
      {__LINE__, "index.HTML", "text/html"},
      {__LINE__, "a.htm", "text/html"},
      {__LINE__, "/srv/www/a.Htm", "text/html"},
      {__LINE__, "README", "default/type"},
      {__LINE__, "archive.tar.gz", "application/gzip"},
      {__LINE__, "old.site/data", "default/type"},
      {__LINE__, "notes.txt", "text/plain"},
      {__LINE__, "notes.TXT", "text/plain"},
      {__LINE__, "x.long", "default/type"},
      {__LINE__, "x.bare", ""},
      {__LINE__, "x.multi", "a/b; charset=utf-8"},
      {__LINE__, "x.", "default/type"},
      {__LINE__, "x.htmlx", "default/type"},
      {__LINE__, "x.ht", "default/type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(MimeType(c.fileName, config), c.contentType);
  }
  // Whatever was loaded fits the fields it is later copied into.
  for (const MimeTypeEntry& entry : config.mimeTypes) {
    EXPECT_LT(entry.extension.size(), kFieldSize);
    EXPECT_LT(entry.contentType.size(), kContentTypeSize);
  }

  OutputCapture capture;
  // A null file name prints a message on stdout and still returns the default type.
  EXPECT_EQ(MimeType(nullptr, config), "default/type");
  EXPECT_EQ(capture.Take(), "GetMineType - lpFileName == NULL\r\n");
}

TEST(MimeTypes, DefaultTypeFromTheConfigurationFile) {
  TempDir dir;
  ServerConfig config;
  // DefaultType read by the parser is the fallback that lookups use for extensions not in the
  // table.
  Parse("DefaultType application/octet-stream\n", config);
  LoadMimeTypes(dir.Write("m.txt", ".txt text/plain\n").c_str(), config);
  EXPECT_EQ(MimeType("a.bin", config), "application/octet-stream");
  EXPECT_EQ(MimeType("a.txt", config), "text/plain");
}

TEST(MimeTypes, MissingFileLeavesTheTableEmpty) {
  TempDir dir;
  ServerConfig config;
  OutputCapture capture(STDERR_FILENO);
  LoadMimeTypes(dir.Path("none.txt").c_str(), config);
  // This message goes to stderr, hence the capture of STDERR_FILENO. With no table at all every
  // lookup falls back to the default type, text/plain.
  EXPECT_EQ(capture.Take(), "Error: Could not open config file\n");
  EXPECT_TRUE(config.mimeTypes.empty());
  EXPECT_EQ(MimeType("a.html", config), "text/plain");
}

TEST(MimeTypes, BundledTableCoversTheCommonTypes) {
  ServerConfig config;
  std::string source = __FILE__;
  // Finds the source tree from this file's own path. rfind must find "tests/unit/"; otherwise it
  // returns npos, and erase at npos throws std::out_of_range.
  source.erase(source.rfind("tests/unit/"));
  LoadMimeTypes((source + "site/mime_types.txt").c_str(), config);
  // Set after loading to a value no entry has, so a missing extension shows up as "no/entry".
  config.defaultType = "no/entry";
  const char* names[] = {"html", "htm", "css", "js", "mjs", "json", "xml", "txt", "csv", "md",
                         "svg", "png", "jpg", "jpeg", "gif", "webp", "ico", "avif", "woff",
                         "woff2", "ttf", "otf", "pdf", "zip", "gz", "tar", "wasm", "mp3",
                         "mp4", "webm", "ogg"};
  for (const char* name : names) {
    std::string file = std::string("f.") + name;
    EXPECT_NE(MimeType(file.c_str(), config), "no/entry") << name;
  }
  EXPECT_EQ(MimeType("index.html", config), "text/html");
  EXPECT_EQ(MimeType("app.js", config), "application/javascript");
}

// ---------------------------------------------------------------------------
// HTTPS directives: where each pair goes, with the lines that named it

TEST(TlsDirectives, PairsGoToTheOpenHostOrTheBlockWithTheirLines) {
  ServerConfig config;
  // TLS files go to the open host if there is one, and otherwise to the open block. Each is stored
  // with the line that named it so later checks can point at that line. HTTPSRedirect takes a port
  // from 1 to 65535 and is kept per block with its line.
  const std::string output = Parse(
      "TLSKey global.key\n"                      // 1: outside every block
      "<NewServer 127.0.0.1>\n"                  // 2
      "TLSCertificate block.crt\n"               // 3
      "TLSKey block.key\n"                       // 4
      "HTTPSRedirect 0\n"                        // 5: out of range
      "<VirtualHost shop.test>\n"                // 6
      "TLSCertificate  shop dir/shop.crt\n"      // 7: blanks inside a value stay
      "</VirtualHost>\n"                         // 8
      "TLSCertificate\n"                         // 9: no value
      "</NewServer>\n"                           // 10
      "<NewServer 127.0.0.1>\n"                  // 11
      "HTTPSRedirect 8443\n",                    // 12
      config);
  EXPECT_EQ(output,
            "Error Line[1]: Must use TLSKey with <NewServer *>\r\n"
            "Error Line[5]: HTTPSRedirect 0 is out of range (1 to 65535); the line is ignored\r\n"
            "Error Line[9]: You must give a value for TLSCertificate \r\n");
  ASSERT_EQ(config.serverBlocks.size(), 2u);
  const ServerBlock& block = config.serverBlocks.front();
  EXPECT_EQ(block.tls.certificate, "block.crt");
  EXPECT_EQ(block.tls.key, "block.key");
  EXPECT_EQ(block.tls.certificateLine, 3);
  EXPECT_EQ(block.tls.keyLine, 4);
  EXPECT_EQ(block.httpsRedirectPort, 0);
  const TlsFiles& host = block.virtualHosts.front().tls;
  EXPECT_EQ(host.certificate, "shop dir/shop.crt");
  EXPECT_EQ(host.certificateLine, 7);
  // A line of 0 means the host never named a key.
  EXPECT_EQ(host.keyLine, 0);
  EXPECT_EQ(config.serverBlocks.back().httpsRedirectPort, 8443);
  EXPECT_EQ(config.serverBlocks.back().httpsRedirectLine, 12);
  // Given is false for the second block, which named no TLS files.
  EXPECT_FALSE(config.serverBlocks.back().tls.Given());
}

}  // namespace
}  // namespace halbek

namespace halbek {
namespace {

// ---------------------------------------------------------------------------
// Configurations in use

std::vector<const ServerConfig*> ConfigsInUse() {
  std::vector<const ServerConfig*> found;
  ForEachConfigInUse([&found](ServerConfig& config) { found.push_back(&config); });
  return found;
}

bool InUse(const ServerConfig* config) {
  const std::vector<const ServerConfig*> found = ConfigsInUse();
  return std::find(found.begin(), found.end(), config) != found.end();
}

TEST(ConfigInUse, TheLastUseOfAReplacedConfigurationClosesItsLogsNotItself) {
  TempDir dir;
  auto first = std::make_shared<ServerConfig>();
  // A configuration with one block and an open access log, published and then held as a connection
  // would hold it.
  ServerBlock& block = first->serverBlocks.emplace_back();
  block.serverLog = dir.Write("access.log", "");
  ASSERT_EQ(block.logFile.OpenAppend(block.serverLog.c_str()), 0);
  PublishConfig(first);
  EXPECT_EQ(&Config(), first.get());
  // CurrentConfig returns a shared_ptr, so the copy here keeps this configuration in use after it
  // is replaced.
  std::shared_ptr<ServerConfig> connection = CurrentConfig();  // as a connection holds it

  auto second = std::make_shared<ServerConfig>();
  PublishConfig(second);
  EXPECT_TRUE(IsCurrentConfig(second.get()));
  // Replaced, but a connection still finishes under it.
  EXPECT_TRUE(InUse(first.get()));
  EXPECT_TRUE(block.logFile.IsOpen());
  // Dropping the last connection hold ends the use and closes the block's log. The object itself
  // lives on, because the test's own pointer still owns it.
  connection.reset();
  EXPECT_FALSE(InUse(first.get()));
  EXPECT_FALSE(block.logFile.IsOpen());
  EXPECT_TRUE(InUse(second.get()));
  EXPECT_EQ(first->serverBlocks.size(), 1u);  // the owner's hold keeps the rest

  // The current configuration's logs stay open with no connection.
  ServerBlock& current = second->serverBlocks.emplace_back();
  ASSERT_EQ(current.logFile.OpenAppend(dir.Path("access.log").c_str()), 0);
  // Resets only the temporary copy that CurrentConfig returned; the published configuration stays
  // current and its log stays open.
  CurrentConfig().reset();
  EXPECT_TRUE(current.logFile.IsOpen());

  // Back to the start-up configuration, for the tests that follow.
  PublishConfig(std::shared_ptr<ServerConfig>(&serverConfig, [](ServerConfig*) {}));
  EXPECT_FALSE(current.logFile.IsOpen());
  // After the switch only the start-up configuration is in use, even though the test's own
  // pointers still own first and second.
  EXPECT_EQ(ConfigsInUse(), std::vector<const ServerConfig*>{&serverConfig});
}

}  // namespace
}  // namespace halbek

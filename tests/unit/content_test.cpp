// Request-path checks, path mapping and access files.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "content/access_file.h"
#include "content/routing.h"

namespace halbek {
namespace {

namespace fs = std::filesystem;

// A temporary directory removed with everything in it.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "halbek-content-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~TempTree() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }

  std::string Write(const std::string& rel, const std::string& content = "x") {
    const fs::path path = fs::path(root_) / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  void Dir(const std::string& rel) { fs::create_directories(fs::path(root_) / rel); }

 private:
  std::string root_;
};

struct UriCase {
  int line;
  const char* uri;
  int expected;
};

TEST(CheckUriSafety, RefusesByTheFirstFailingRule) {
  const UriCase cases[] = {
      {__LINE__, nullptr, 400},
      {__LINE__, "", 400},
      {__LINE__, "/", 0},
      {__LINE__, "/index.html", 0},
      {__LINE__, "/a%20b.html", 0},  // a '%' that reached the path is a name's own
      {__LINE__, "/a+b_c-d/E.F", 0},
      {__LINE__, "/tab\there/space here", 0},
      {__LINE__, "//double//slashes//", 0},
      // ".." anywhere, before the character test
      {__LINE__, "/a/../b", 404},
      {__LINE__, "/a..b", 404},
      {__LINE__, "/~user/..", 404},
      {__LINE__, "/%2e%2e/etc", 0},  // the path checked is already decoded
      // characters outside the set
      {__LINE__, "/~user/", 400},
      {__LINE__, "/a:b", 400},
      {__LINE__, "/a;b", 400},
      {__LINE__, "/a\\b", 400},
      {__LINE__, "/a?b", 400},
      {__LINE__, "/a&b", 400},
      // bytes of non-ASCII names are allowed
      {__LINE__, "/caf\xc3\xa9", 0},
      {__LINE__, "/\x80", 0},
      {__LINE__, "/a\rb", 400},
      {__LINE__, "/con:", 400},
      // components ending in '.'
      {__LINE__, "/file.", 404},
      {__LINE__, "/dir./x", 404},
      {__LINE__, "/.", 404},
      {__LINE__, "/dir/.hidden", 0},
      // a component whose name up to its first '.' is a device name, any case
      {__LINE__, "/con", 404},
      {__LINE__, "/Con.txt", 404},
      {__LINE__, "/con.tar.gz", 404},
      {__LINE__, "/docs/aux/x", 404},
      {__LINE__, "/COM4", 404},
      {__LINE__, "/Lpt1.html", 404},
      {__LINE__, "/prn.txt", 404},
      {__LINE__, "/NUL", 404},
      {__LINE__, "/contact.html", 0},
      {__LINE__, "/console/", 0},
      {__LINE__, "/docs/auxiliary.txt", 0},
      {__LINE__, "/com0", 404},
      {__LINE__, "/Com5.txt", 404},
      {__LINE__, "/COM9", 404},
      {__LINE__, "/lpt0", 404},
      {__LINE__, "/lpt9.html", 404},
      {__LINE__, "/nul .txt", 404},
      {__LINE__, "/docs/aux  .x/y", 404},
      // superscript one, two and three, in UTF-8 and as the ANSI code page's byte
      {__LINE__, "/COM\xC2\xB9", 404},
      {__LINE__, "/lpt\xC2\xB2.txt", 404},
      {__LINE__, "/com\xB3", 404},
      {__LINE__, "/com\xC2\xB4", 0},
      {__LINE__, "/com\xC2", 0},
      {__LINE__, "/com10", 0},
      {__LINE__, "/com", 0},
      {__LINE__, "/lpt", 0},
      {__LINE__, "/comx", 0},
      {__LINE__, "/ nul.txt", 0},
      {__LINE__, "/nullable", 0},
      {__LINE__, "/x.con", 0},
      {__LINE__, "/printer", 0},
      {__LINE__, "/icon/co", 0},
      {__LINE__, "/xcon", 0},
  };
  for (const UriCase& c : cases) {
    EXPECT_EQ(CheckUriSafety(c.uri), c.expected) << "case at line " << c.line;
  }
}

// A server with two virtual hosts, an alias and index names over a temp tree.
class MapRequestPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverConfig = ServerConfig{};
    serverConfig.serverRoot = tree.root() + "/";
    serverConfig.aliases.push_back({"/icons/", "/icons/"});
    ServerBlock& block = serverConfig.serverBlocks.emplace_back();
    block.directoryIndex = {"index.html", "index.htm", "", "", ""};
    block.virtualHosts.push_back({"first.test", "one", {}});
    block.virtualHosts.push_back({"example.com", "two", {}});
    block.virtualHosts.push_back({"[::1]", "three", {}});
    block.virtualHosts.push_back({"x.test:80", "four", {}});
    block.virtualHosts.push_back({"x.test", "five", {}});
    server = &block;

    tree.Write("one/index.html");
    tree.Write("one/page.html");
    tree.Write("two/index.html");
    tree.Write("two/page.html");
    for (const char* dir : {"three", "four", "five"}) tree.Write(std::string(dir) + "/page.html");
    tree.Dir("one/docs");
    tree.Write("one/docs/readme");
    tree.Write("icons/back.gif");
    tree.Write("one/x/access.txt.bak");
    tree.Write("one/.git/HEAD");
    tree.Write("one/.well/page.html");
    tree.Write("one/.hidden");
    chmod(tree.Write("one/locked.html").c_str(), 0444);
    mkfifo((tree.root() + "/one/fifo").c_str(), 0644);
  }
  void TearDown() override { serverConfig = ServerConfig{}; }

  // Maps uri as the request would; the status on refusal, else 1.
  int Map(const std::string& uri, const char* host = "first.test",
          std::uint32_t version = MakeVersion(1, 1)) {
    connection = Connection{};
    connection.server = server;
    connection.uri = uri;
    connection.request.hasUri = true;
    connection.request.host = host;
    connection.request.version = version;
    mapped.fill('\0');
    const int result = MapRequestPath(connection, mapped);
    if (result == 1) {
      EXPECT_EQ(connection.request.status, 0);
      return 1;
    }
    EXPECT_EQ(result, -1);
    return connection.request.status;
  }
  std::string Path(const std::string& rel) const { return serverConfig.serverRoot + rel; }
  std::string Mapped() const { return mapped.data(); }

  TempTree tree;
  ServerBlock* server = nullptr;
  Connection connection;
  MappedPath mapped{};
};

TEST_F(MapRequestPathTest, DirectoryTriesIndexNamesAndRewritesUri) {
  ASSERT_EQ(Map("/"), 1);
  EXPECT_EQ(Mapped(), Path("one/index.html"));
  EXPECT_EQ(connection.uri, "/index.html");

  // No index file: the path ends in the last name tried, uri stays.
  ASSERT_EQ(Map("/docs/"), 1);
  EXPECT_EQ(Mapped(), Path("one/docs/index.htm"));
  EXPECT_EQ(connection.uri, "/docs/");

  EXPECT_EQ(Map("/docs"), 302);

  // Without index names the directory path itself is the target.
  server->directoryIndex = {};
  ASSERT_EQ(Map("/docs/"), 1);
  EXPECT_EQ(Mapped(), Path("one/docs/"));

  // The second name is taken when only it exists.
  server->directoryIndex = {"default.htm", "readme", "", "", ""};
  ASSERT_EQ(Map("/docs/"), 1);
  EXPECT_EQ(Mapped(), Path("one/docs/readme"));
  EXPECT_EQ(connection.uri, "/docs/readme");
}

TEST_F(MapRequestPathTest, VirtualHostByHostValue) {
  struct HostCase {
    int line;
    const char* host;
    std::uint32_t version;
    int expected;
    const char* mapped;
  };
  const HostCase cases[] = {
      {__LINE__, "example.com", MakeVersion(1, 1), 1, "two/page.html"},
      {__LINE__, "first.test", MakeVersion(1, 1), 1, "one/page.html"},
      // Without an exact match: compared without case and without a port.
      {__LINE__, "Example.COM", MakeVersion(1, 1), 1, "two/page.html"},
      {__LINE__, "example.com:8091", MakeVersion(1, 1), 1, "two/page.html"},
      {__LINE__, "EXAMPLE.com:", MakeVersion(1, 1), 1, "two/page.html"},
      {__LINE__, "example.com.", MakeVersion(1, 1), 1, "one/page.html"},
      {__LINE__, "example.co", MakeVersion(1, 1), 1, "one/page.html"},
      {__LINE__, "[::1]:80", MakeVersion(1, 1), 1, "three/page.html"},
      {__LINE__, "[::1]", MakeVersion(1, 1), 1, "three/page.html"},
      {__LINE__, "x.test:80", MakeVersion(1, 1), 1, "four/page.html"},  // exact first
      {__LINE__, "X.test", MakeVersion(1, 1), 1, "five/page.html"},
      {__LINE__, "x.test:81", MakeVersion(1, 1), 1, "five/page.html"},
      {__LINE__, "unknown", MakeVersion(1, 0), 1, "one/page.html"},
      {__LINE__, nullptr, MakeVersion(1, 0), 1, "one/page.html"},
      {__LINE__, nullptr, 0, 1, "one/page.html"},
      {__LINE__, nullptr, MakeVersion(0, 9), 1, "one/page.html"},
      {__LINE__, nullptr, MakeVersion(1, 1), 400, nullptr},
      {__LINE__, nullptr, MakeVersion(1, 2), 400, nullptr},
      {__LINE__, nullptr, MakeVersion(2, 0), 400, nullptr},
  };
  for (const HostCase& c : cases) {
    EXPECT_EQ(Map("/page.html", c.host, c.version), c.expected) << "case at line " << c.line;
    if (c.mapped != nullptr) {
      EXPECT_EQ(Mapped(), Path(c.mapped)) << "case at line " << c.line;
    }
  }
}

TEST_F(MapRequestPathTest, AliasIgnoresHostAndVersion) {
  ASSERT_EQ(Map("/icons/back.gif", nullptr, MakeVersion(1, 1)), 1);
  EXPECT_EQ(Mapped(), Path("icons/back.gif"));
  ASSERT_EQ(Map("/icons/back.gif", "example.com"), 1);
  EXPECT_EQ(Mapped(), Path("icons/back.gif"));
  // The prefix is compared with case.
  EXPECT_EQ(Map("/ICONS/back.gif"), 404);

  // The alias catches requests of a block without virtual hosts, nothing else does.
  server->virtualHosts.clear();
  EXPECT_EQ(Map("/icons/back.gif"), 1);
  EXPECT_EQ(Map("/page.html"), 404);
  EXPECT_EQ(Map("/page.html", nullptr, MakeVersion(1, 1)), 400);
}

TEST_F(MapRequestPathTest, RefusedTargets) {
  const UriCase cases[] = {
      {__LINE__, "/missing.html", 404},
      {__LINE__, "/x/access.txt.bak", 404},
      {__LINE__, "/access.txt", 404},
      {__LINE__, "/locked.html", 404},
      {__LINE__, "/fifo", 404},
      {__LINE__, "/.hidden", 404},
      {__LINE__, "/.git/HEAD", 404},
      {__LINE__, "/.well/page.html", 404},
      {__LINE__, "/.well/", 404},
      {__LINE__, "/contact.html", 404},
      {__LINE__, "/a/../page.html", 404},
      {__LINE__, "/~user/", 400},
  };
  for (const UriCase& c : cases) {
    EXPECT_EQ(Map(c.uri), c.expected) << "case at line " << c.line;
  }
  connection = Connection{};
  connection.server = server;
  EXPECT_EQ(MapRequestPath(connection, mapped), -1);
  EXPECT_EQ(connection.request.status, 400);
}

// Builds directories under root so that root + "/one" + result has exactly
// length characters.
std::string PathOfLength(TempTree& tree, std::size_t length) {
  const std::size_t base = tree.root().size() + 4;  // "/one"
  std::string uri;
  while (base + uri.size() + 201 < length) {
    uri += "/" + std::string(200, 'd');
  }
  uri += "/" + std::string(length - base - uri.size() - 1, 'f');
  return uri;
}

TEST_F(MapRequestPathTest, MappedPathNeverOverflows) {
  // Exactly fits (with its terminator), then one character more.
  const std::string fits = PathOfLength(tree, kMappedPathSize - 1);
  tree.Write("one" + fits);
  ASSERT_EQ(Map(fits), 1);
  EXPECT_EQ(Mapped().size(), kMappedPathSize - 1);
  const std::string tooLong = PathOfLength(tree, kMappedPathSize);
  tree.Write("one" + tooLong);
  EXPECT_EQ(Map(tooLong), 404);

  // A directory whose index names do not fit behind it.
  std::string directory = PathOfLength(tree, kMappedPathSize - 4);
  directory.back() = '/';
  tree.Dir("one" + directory);
  EXPECT_EQ(Map(directory), 404);
  server->directoryIndex = {"ab", "", "", "", ""};
  ASSERT_EQ(Map(directory), 1);
  EXPECT_EQ(Mapped().size(), kMappedPathSize - 2);
}

class ReadAccessFileTest : public ::testing::Test {
 protected:
  void SetUp() override { serverConfig = ServerConfig{}; }
  void TearDown() override { serverConfig = ServerConfig{}; }

  // Option bits for a file in a directory whose access file holds text.
  std::uint32_t Read(const std::string& text) {
    tree.Write("d/access.txt", text);
    ForgetFileLooks();  // each case is a request of its own
    return ReadAccessFile((tree.root() + "/d/page.html").c_str());
  }

  TempTree tree;
};

TEST_F(ReadAccessFileTest, OneOptionPerLine) {
  struct AccessCase {
    int line;
    const char* text;
    std::uint32_t expected;
  };
  const AccessCase cases[] = {
      {__LINE__, "Options cgi\noptions LIST\n", ACCESS_CGI | ACCESS_LIST},
      {__LINE__, "Options cgi\r\nOptions list\r\n", ACCESS_CGI | ACCESS_LIST},
      {__LINE__, "Options cgi list\n", 0},
      {__LINE__, "Options Includes", ACCESS_INCLUDES},
      {__LINE__, "OPTIONS CGI # run scripts here\n", ACCESS_CGI},
      {__LINE__, "# Options cgi\n\n\n  \t\nOptions list", ACCESS_LIST},
      {__LINE__, "Options\nOptions listing\nAllow cgi\nlist\n", 0},
      {__LINE__, "Options cgi\nOptions cgi\n", ACCESS_CGI},
      {__LINE__, "", 0},
      {__LINE__, "  Options \t list  \r\n", ACCESS_LIST},
  };
  for (const AccessCase& c : cases) {
    EXPECT_EQ(Read(c.text), c.expected) << "case at line " << c.line;
  }
}

TEST_F(ReadAccessFileTest, ReadsOnlyTheFirstBytes) {
  // "Options listing" cut after "list" at the limit is used in its cut form.
  std::string text = "Options cgi\n";
  text += std::string(kAccessFileReadSize - text.size() - 13, '#') + "\n";
  text += "Options listing\nOptions Includes\n";
  ASSERT_EQ(text.find("Options listing") + 12, kAccessFileReadSize);
  EXPECT_EQ(Read(text), ACCESS_CGI | ACCESS_LIST);

  text = std::string(kAccessFileReadSize, '\n') + "Options cgi\n";
  EXPECT_EQ(Read(text), 0u);
}

TEST_F(ReadAccessFileTest, OnlyTheTargetsOwnDirectory) {
  tree.Write("d/access.txt", "Options list\n");
  tree.Write("d/sub/page.html");
  EXPECT_EQ(ReadAccessFile((tree.root() + "/d/sub/page.html").c_str()), 0u);
  EXPECT_EQ(ReadAccessFile((tree.root() + "/d/sub/").c_str()), 0u);
  EXPECT_EQ(ReadAccessFile((tree.root() + "/d/").c_str()), ACCESS_LIST);
  // A missing index file still reads its directory's access file.
  EXPECT_EQ(ReadAccessFile((tree.root() + "/d/index.html").c_str()), ACCESS_LIST);
  EXPECT_EQ(ReadAccessFile((tree.root() + "/none/x").c_str()), 0u);
  EXPECT_EQ(ReadAccessFile(nullptr), 0u);

  serverConfig.accessFileName = "perms";
  EXPECT_EQ(ReadAccessFile((tree.root() + "/d/page.html").c_str()), 0u);
  tree.Write("d/perms", "Options cgi\n");
  ForgetFileLooks();  // the next request
  EXPECT_EQ(ReadAccessFile((tree.root() + "/d/page.html").c_str()), ACCESS_CGI);
}

}  // namespace
}  // namespace halbek

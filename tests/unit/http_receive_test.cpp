// Reception of request heads over a connected socket pair.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/receive.h"

namespace halbek {
namespace {

// Both ends of a connection; the client writes what the server receives.
struct Pair {
  Connection server;
  Socket client;
  Pair() { EXPECT_TRUE(CreateSocketPair(server.socket, client)); }
  void Send(const std::string& bytes) {
    ASSERT_EQ(client.SendAll(bytes), static_cast<long>(bytes.size()));
  }
};

struct ReceiveCase {
  int line;
  std::string bytes;  // written at once, then the client stops sending
  int result;
  std::string head;
  std::string body;
};

// A head of exactly length bytes: a request line, one padded header, CR LF CR LF.
std::string HeadOfLength(std::size_t length) {
  std::string head = "GET / HTTP/1.1\r\nX-Pad: ";
  head.append(length - head.size() - 4, 'a');
  head += "\r\n\r\n";
  return head;
}

TEST(ReceiveRequest, EndOfHeadRules) {
  const std::string crlfHead = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string lfHead = "GET / HTTP/1.1\nHost: a\n\n";
  // The terminator split across the 4095-byte receive boundary at each point.
  std::vector<std::string> split;
  for (std::size_t before = 1; before <= 3; ++before) {
    split.push_back(HeadOfLength(kReceiveChunk + 4 - before));
  }
  const ReceiveCase cases[] = {
      {__LINE__, crlfHead, 1, crlfHead, ""},
      {__LINE__, lfHead, 1, lfHead, ""},
      {__LINE__, crlfHead + "body bytes", 1, crlfHead, "body bytes"},
      {__LINE__, lfHead + std::string("x\0y\0z", 5), 1, lfHead, std::string("x\0y\0z", 5)},
      {__LINE__, split[0], 1, split[0], ""},
      {__LINE__, split[1], 1, split[1], ""},
      {__LINE__, split[2] + "tail", 1, split[2], "tail"},
      // Positions 0 to 4 are never tested: a five-byte head is never complete.
      {__LINE__, "GET\n\n", 0, "", ""},
      {__LINE__, "\n\n\n\n\n", 0, "", ""},
      {__LINE__, "\n\n\n\n\n\n", 1, "\n\n\n\n\n\n", ""},
      {__LINE__, "GET / HTTP/1.1\r\nHost: a\r\n", 0, "", ""},
      // Lines ending in LF and a blank line ending in CR LF.
      {__LINE__, "GET / HTTP/1.0\nHost: a\n\r\nrest", 1, "GET / HTTP/1.0\nHost: a\n\r\n", "rest"},
      {__LINE__, "", 0, "", ""},
  };
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.line);
    Pair pair;
    if (!c.bytes.empty()) pair.Send(c.bytes);
    pair.client.ShutdownSend();
    std::string head = "stale";
    EXPECT_EQ(ReceiveRequest(pair.server, head), c.result);
    if (c.result != 1) continue;
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(pair.server.body, c.body);
    EXPECT_EQ(pair.server.request.bodyReceived, static_cast<long long>(c.body.size()));
    EXPECT_EQ(pair.server.request.status, 0);
    EXPECT_EQ(pair.server.request.contentLength, 0);  // left to the header's value
  }
}

// The client keeps the connection open: a head that waited for more bytes
// would end by the time-out with nothing.
TEST(ReceiveRequest, NulByteIsRefusedAtOnce) {
  using namespace std::string_literals;
  for (const std::string& bytes : {"GET / HTTP/1.1\r\n\0"s, "GET /\0 HTTP/1.1\r\nHost: a\r\n\r\n"s}) {
    Pair pair;
    pair.server.socket.SetReceiveTimeout(10000);
    pair.server.requestsLeft = 100;
    pair.Send(bytes);
    std::string head = "stale";
    EXPECT_EQ(ReceiveRequest(pair.server, head), 1);
    EXPECT_EQ(head, "");
    EXPECT_EQ(pair.server.request.status, 400);
    EXPECT_EQ(pair.server.requestsLeft, 1);
  }
}

TEST(ReceiveRequest, PendingBytesStartTheNextHead) {
  Pair pair;
  pair.server.socket.SetReceiveTimeout(10000);
  pair.server.pending = "GET /b HTTP/1.1\r\n\r\nGET /c";
  std::string head;
  ASSERT_EQ(ReceiveRequest(pair.server, head), 1);  // nothing read from the socket
  EXPECT_EQ(head, "GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(pair.server.body, "GET /c");
  EXPECT_TRUE(pair.server.pending.empty());

  // A partial head is completed from the socket.
  pair.server.ClearRequest();
  pair.server.pending = "GET /c HTTP/1.1\r";
  pair.Send("\n\r\n");
  ASSERT_EQ(ReceiveRequest(pair.server, head), 1);
  EXPECT_EQ(head, "GET /c HTTP/1.1\r\n\r\n");
}

TEST(ReceiveRequest, AnUnreadBodyIsDroppedBeforeTheNextHead) {
  Pair pair;
  pair.server.socket.SetReceiveTimeout(10000);
  pair.server.pending = "bodyGET /b HTTP/1.1\r\n\r\n";
  pair.server.skipBytes = 4;
  std::string head;
  ASSERT_EQ(ReceiveRequest(pair.server, head), 1);
  EXPECT_EQ(head, "GET /b HTTP/1.1\r\n\r\n");

  // The rest of a body arrives on the socket, a request behind it.
  pair.server.ClearRequest();
  pair.server.pending = "bo";
  pair.server.skipBytes = 4 + 5000;
  pair.Send("dy" + std::string(5000, 'G') + "GET /c HTTP/1.1\r\n\r\n");
  ASSERT_EQ(ReceiveRequest(pair.server, head), 1);
  EXPECT_EQ(head, "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(pair.server.skipBytes, 0);

  // A body that never comes ends the connection.
  pair.server.ClearRequest();
  pair.server.skipBytes = 10;
  pair.Send("short");
  pair.client.ShutdownSend();
  EXPECT_EQ(ReceiveRequest(pair.server, head), 0);
}

// Sets the configured Timeout for one test.
class TimeoutOf {
 public:
  explicit TimeoutOf(int milliseconds) : saved_(serverConfig.timeout) { serverConfig.timeout = milliseconds; }
  ~TimeoutOf() { serverConfig.timeout = saved_; }

 private:
  int saved_;
};

TEST(ReceiveRequest, WholeHeadMustArriveWithinTimeout) {
  TimeoutOf timeout(300);
  Pair pair;
  pair.server.LimitReceiveWait(5000);
  // One byte every 50 ms: every receive succeeds, the head never ends in time.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      pair.client.SendAll("X", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::string head;
  EXPECT_EQ(ReceiveRequest(pair.server, head), 1);
  stop = true;
  writer.join();
  EXPECT_EQ(head, "");
  EXPECT_EQ(pair.server.request.status, 400);
  EXPECT_EQ(pair.server.requestsLeft, 1);
  // The socket's own wait is back for whatever is received next.
  EXPECT_EQ(pair.server.receiveWaitMs, 5000);
}

TEST(ReceiveRequest, HeadArrivingInManySmallWrites) {
  Pair pair;
  const std::string request = "POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n";
  std::thread writer([&] {
    for (char c : request) pair.client.SendAll(&c, 1);
  });
  std::string head;
  int result = ReceiveRequest(pair.server, head);
  writer.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(head, request);
  EXPECT_FALSE(pair.server.request.hasBody);
}

TEST(ReceiveRequest, HeadMustStayUnderTheLimit) {
  struct {
    int line;
    std::size_t headLength;
    std::size_t bodyLength;
    bool refused;
  } cases[] = {
      {__LINE__, kMaxHeadBytes - 1, 0, false},
      {__LINE__, kMaxHeadBytes, 0, true},
      {__LINE__, kMaxHeadBytes - 11, 10, false},
      {__LINE__, kMaxHeadBytes - 1, 100, false},  // body bytes do not count
      {__LINE__, kMaxHeadBytes + 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Pair pair;
    std::string head = HeadOfLength(c.headLength);
    pair.Send(head + std::string(c.bodyLength, 'b'));
    pair.client.ShutdownSend();
    std::string received;
    ASSERT_EQ(ReceiveRequest(pair.server, received), 1);
    if (c.refused) {
      EXPECT_EQ(received, "");
      EXPECT_EQ(pair.server.request.status, 400);
    } else {
      EXPECT_EQ(received, head);
      EXPECT_EQ(pair.server.body.size(), c.bodyLength);
    }
  }
}

TEST(ReceiveRequest, NoEndWithinTheLimitIsRefused) {
  Pair pair;
  std::string bytes = "GET / HTTP/1.1\r\nX-Pad: " + std::string(kMaxHeadBytes, 'a');
  std::thread writer([&] { pair.client.SendAll(bytes); });
  std::string head;
  EXPECT_EQ(ReceiveRequest(pair.server, head), 1);
  EXPECT_EQ(head, "");
  EXPECT_EQ(pair.server.request.status, 400);
  EXPECT_EQ(pair.server.requestsLeft, 1);
  pair.server.socket.Close();  // lets the writer finish when the rest was not read
  writer.join();
}

}  // namespace
}  // namespace halbek

namespace halbek {
namespace {

TEST(TakeRequestHead, WaitsWithWhatCameAndGoesOnWhenTheRestArrives) {
  TimeoutOf timeout(1000);
  Pair pair;
  std::string head;
  // Nothing yet: the caller's own wait, no deadline.
  EXPECT_EQ(TakeRequestHead(pair.server, head, 100), kReceiveWait);
  EXPECT_EQ(pair.server.deadlineMs, 0);
  EXPECT_EQ(pair.server.waitFor, IoWait::kReadable);

  // The first bytes start the head's time; they wait with the connection.
  pair.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r");
  EXPECT_EQ(TakeRequestHead(pair.server, head, 200), kReceiveWait);
  EXPECT_EQ(pair.server.deadlineMs, 1200);
  EXPECT_EQ(pair.server.pending, "GET /a HTTP/1.1\r\nHost: h\r\n\r");
  EXPECT_TRUE(head.empty());

  // The end of the head, and the start of a pipelined request with it.
  pair.Send("\nGET /b");
  ASSERT_EQ(TakeRequestHead(pair.server, head, 900), 1);
  EXPECT_EQ(head, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(pair.server.body, "GET /b");
  EXPECT_EQ(pair.server.deadlineMs, 0);
  EXPECT_EQ(pair.server.headScanned, 0u);
}

TEST(TakeRequestHead, TimeRunsOutOnlyWhenNoByteIsLeftToTake) {
  TimeoutOf timeout(1000);
  Pair pair;
  std::string head;
  pair.Send("GET /a HTTP/1.1\r\n");
  ASSERT_EQ(TakeRequestHead(pair.server, head, 0), kReceiveWait);
  // Past the time, the end of the head that came in time is still taken.
  pair.Send("\r\n");
  EXPECT_EQ(TakeRequestHead(pair.server, head, 5000), 1);
  EXPECT_EQ(head, "GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(pair.server.request.status, 0);

  // A head still not whole is refused once its time has passed.
  pair.server.ClearRequest();
  pair.Send("GET /b HTTP/1.1\r\n");
  ASSERT_EQ(TakeRequestHead(pair.server, head, 6000), kReceiveWait);
  EXPECT_EQ(TakeRequestHead(pair.server, head, 7000), 1);
  EXPECT_EQ(pair.server.request.status, 400);
  EXPECT_TRUE(head.empty());

  // A body being dropped that does not come in time ends the connection.
  Pair other;
  other.server.skipBytes = 10;
  other.Send("12345");
  ASSERT_EQ(TakeRequestHead(other.server, head, 0), kReceiveWait);
  EXPECT_EQ(other.server.skipBytes, 5);
  EXPECT_EQ(TakeRequestHead(other.server, head, 1000), 0);
}

}  // namespace
}  // namespace halbek

// The connection queue and worker pool, driven over socket pairs. Also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "runtime/pool.h"

namespace halbek {
namespace {

// Loops until Receive returns zero or less, so the result is complete only once the server closes
// its end or a receive fails or times out. The tests rely on the server closing after each reply,
// which fits maxKeepAliveRequests being 1.
std::string ReadAll(Socket& s) {
  std::string out;
  char buffer[4096];
  long n;
  while ((n = s.Receive(buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

template <typename Predicate>
bool WaitUntil(Predicate done, int milliseconds) {
  // Polls every 5 ms. Done is tested before each deadline check, so a condition that turns true
  // just at the deadline still counts. A stuck condition fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class PoolTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the pool, the log and the worker counters carry over from
  // one test to the next. The bounds set here are what the tests check against: they wait for 2
  // live workers and never expect more than 6. The 5000 ms Timeout sits above the clients' 2000 ms
  // receive timeouts.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/halbek-pool-XXXXXX";
    // mkdtemp rewrites the Xs in place and returns the pattern; root_ copies it before the local
    // array goes out of scope.
    root_ = mkdtemp(pattern);
    std::system(("mkdir -p " + root_ + "/errors").c_str());
    std::ofstream(root_ + "/errors/501.htm") << "not implemented\n";
    serverConfig.serverRoot = root_ + "/";
    serverConfig.errorFiles = "errors";
    serverConfig.minThreadPoolSize = 2;
    serverConfig.maxThreadPoolSize = 6;
    serverConfig.maxQueueSize = 50;
    serverConfig.timeout = 5000;
    serverConfig.maxKeepAliveRequests = 1;
    // block_ points into serverBlocks, so it stays valid only while no further block is added to
    // that vector.
    block_ = &serverConfig.serverBlocks.emplace_back();
    ASSERT_EQ(block_->logFile.OpenAppend((root_ + "/access.log").c_str()), 0);
    // Starts the minimum number of workers; the first test waits until exactly that many are live.
    ASSERT_EQ(InitThreadPool(serverConfig.minThreadPoolSize), 1);
  }

  // A queued connection whose client end the test keeps.
  static bool Enqueue(Socket& client) {
    auto* connection = new Connection;
    if (!CreateSocketPair(client, connection->socket)) return false;
    connection->remoteAddress = "127.0.0.1";
    connection->server = block_;
    // On success the pool takes the connection, so it is not deleted here. On refusal it is
    // deleted.
    if (EnqueueConnection(connection) == 1) return true;
    delete connection;
    return false;
  }

  // Reopens the log on each call so lines appended since the last count are seen. Tests compare
  // against a count taken beforehand, because earlier tests have already written lines.
  static std::size_t LogLines() {
    std::ifstream log(root_ + "/access.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
  }

  static inline std::string root_;
  static inline ServerBlock* block_ = nullptr;
};

TEST_F(PoolTest, ServesEveryQueuedConnectionOnceAndLogsEachRequest) {
  ASSERT_TRUE(WaitUntil([] { return liveWorkers.load() == 2; }, 5000));
  const std::size_t before = LogLines();
  // 40 clients is more than the 6 workers allowed but under the queue limit of 50, so every
  // Enqueue must succeed while the pool is busy.
  constexpr int kClients = 40;
  std::vector<Socket> clients(kClients);
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(Enqueue(clients[i]));
    // Each thread holds a reference to its own Socket; the vector was sized up front and is never
    // resized, so the references stay valid.
    senders.emplace_back([&client = clients[i]] {
      client.SendAll(std::string_view("PUT /x HTTP/1.1\r\nHost: h\r\n\r\n"));
      const std::string response = ReadAll(client);
      // rfind with position 0 can only match at the start, so this checks that the response begins
      // with the status line.
      EXPECT_EQ(response.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << response;
      EXPECT_NE(response.find("Connection: Close\r\n"), std::string::npos);
    });
  }
  for (auto& t : senders) t.join();
  // A log line may be written after the response reaches the client, so the count is awaited
  // rather than read once.
  EXPECT_TRUE(WaitUntil([&] { return LogLines() == before + kClients; }, 5000));
  EXPECT_LE(liveWorkers.load(), serverConfig.maxThreadPoolSize);
}

TEST_F(PoolTest, HeadsArrivingInPiecesHoldNoWorker) {
  // More clients than workers may live, each with a head begun: each waits in
  // the poller for the rest, and is answered once it comes.
  constexpr int kClients = 10;
  // Ties the count to maxThreadPoolSize set in SetUpTestSuite; change both together.
  static_assert(kClients > 6, "more than MaxThreadPoolSize");
  std::vector<Socket> slow(kClients);
  for (auto& client : slow) {
    ASSERT_TRUE(Enqueue(client));
    ASSERT_GT(client.SendAll(std::string_view("PUT /x HTTP/1.1\r\n")), 0);
  }
  // All ten heads are incomplete, so busyWorkers reaching 0 shows that no worker stays held
  // waiting for the rest.
  EXPECT_TRUE(WaitUntil([] { return busyWorkers.load() == 0; }, 5000)) << "busy " << busyWorkers.load();
  const std::size_t before = LogLines();
  // Every client gets another partial line before any head is finished, so each connection goes
  // back to waiting a second time.
  for (auto& client : slow) {
    ASSERT_GT(client.SendAll(std::string_view("Host: h\r\n")), 0);
  }
  for (auto& client : slow) {
    ASSERT_GT(client.SendAll(std::string_view("\r\n")), 0);
    // Kept below the server's 5000 ms Timeout, so a reply that never comes fails here instead of
    // ending in the server's timeout.
    client.SetReceiveTimeout(2000);
    const std::string response = ReadAll(client);
    EXPECT_EQ(response.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << response;
  }
  EXPECT_TRUE(WaitUntil([&] { return LogLines() == before + kClients; }, 5000));
  EXPECT_LE(liveWorkers.load(), serverConfig.maxThreadPoolSize);
}

TEST_F(PoolTest, ConnectionsWaitingForTheirRequestHoldNoWorker) {
  // Far more silent clients than workers may live; the last to connect asks
  // first. Were each silent client to hold a worker, the late ones would sit
  // in the queue until the early ones timed out.
  constexpr int kClients = 20;
  std::vector<Socket> clients(kClients);
  for (auto& client : clients) ASSERT_TRUE(Enqueue(client));
  ASSERT_TRUE(WaitUntil([] { return busyWorkers.load() == 0; }, 5000));
  const std::size_t before = LogLines();
  // The loop goes from client 19 down to 0, so the client that connected last is served first.
  for (int i = kClients - 1; i >= 0; --i) {
    clients[i].SetReceiveTimeout(2000);  // well below the server's Timeout
    ASSERT_GT(clients[i].SendAll(std::string_view("PUT /x HTTP/1.1\r\nHost: h\r\n\r\n")), 0);
    const std::string response = ReadAll(clients[i]);
    EXPECT_EQ(response.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << "client " << i << ": " << response;
  }
  EXPECT_TRUE(WaitUntil([&] { return LogLines() == before + kClients; }, 5000));
  EXPECT_LE(liveWorkers.load(), serverConfig.maxThreadPoolSize);
}

TEST_F(PoolTest, RefusesConnectionsBeyondTheQueueSize) {
  const int saved = serverConfig.maxQueueSize;
  // With a limit of 0 even the first connection is refused. EXPECT_FALSE does not return, so the
  // saved value is always restored.
  serverConfig.maxQueueSize = 0;
  Socket client;
  EXPECT_FALSE(Enqueue(client));
  serverConfig.maxQueueSize = saved;
}

}  // namespace
}  // namespace halbek

#include "runtime/timed_waits.h"

namespace halbek {
namespace {

TEST(TimedWaits, AlwaysYieldsTheEarliestAndLetsAnyLeave) {
  // Deadlines in no order, some equal.
  const std::vector<std::int64_t> ends = {50, 10, 90, 10, 70, 30, 60, 20, 80, 40, 30, 100};
  std::vector<Connection> connections(ends.size());
  TimedWaits waits;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    connections[i].parkedWait.endsMs = ends[i];
    ASSERT_TRUE(waits.Add(&connections[i]));
  }
  // Some leave from anywhere: the first, the last added, one in between.
  for (std::size_t i : {std::size_t{1}, ends.size() - 1, std::size_t{4}}) {
    waits.Remove(&connections[i]);
    // A timedIndex of -1 marks a connection that is in no wait list.
    EXPECT_EQ(connections[i].timedIndex, -1);
  }
  std::vector<std::int64_t> order;
  // First returns null once the list is empty, which ends the loop.
  while (Connection* first = waits.First()) {
    order.push_back(first->parkedWait.endsMs);
    waits.Remove(first);
  }
  // The nine remaining deadlines come out in ascending order; the second 10 and both 30s are kept.
  EXPECT_EQ(order, (std::vector<std::int64_t>{10, 20, 30, 30, 40, 50, 60, 80, 90}));
  EXPECT_TRUE(waits.Empty());
}

}  // namespace
}  // namespace halbek

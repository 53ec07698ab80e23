// The outbox: what does not fit in the socket waits, goes out in slices as
// the client takes it, and is dropped when the client is slower than the pace.
#include <gtest/gtest.h>

#include <string>

#include "http/send.h"
#include "platform/clock.h"

namespace halbek {
namespace {

struct Pair {
  Connection server;
  Socket client;
  Pair() {
    EXPECT_TRUE(CreateSocketPair(server.socket, client));
    server.outbox.enabled = true;
  }
  // Takes what has arrived.
  std::string Drain() {
    std::string got;
    char buffer[65536];
    long n;
    while ((n = client.ReceivePending(buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }
  // The client takes what arrives while the server sends on what waits, to
  // the end; what ContinueSending last said.
  int TakeTheRest(std::string& received) {
    int result = kSendWait;
    for (int turns = 0; (result == kSendWait || result == kSendMore) && turns < 10000; ++turns) {
      received += Drain();
      result = ContinueSending(server, MonotonicMs());
    }
    return result;
  }
};

class TimeoutOf {
 public:
  explicit TimeoutOf(int milliseconds) : saved_(serverConfig.timeout) { serverConfig.timeout = milliseconds; }
  ~TimeoutOf() { serverConfig.timeout = saved_; }

 private:
  int saved_;
};

std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST(Outbox, WhatDoesNotFitWaitsAndGoesOutInOrder) {
  TimeoutOf timeout(1000);
  Pair pair;
  // More than the socket holds, in two sends: the second queues behind the first.
  const std::string first = Pattern(100 * 1000);
  const std::string second = Pattern(kMaxOutboxBytes / 2);
  ASSERT_EQ(SendResponseBytes(pair.server, first.data(), first.size()), static_cast<long>(first.size()));
  ASSERT_EQ(SendResponseBytes(pair.server, second.data(), second.size()), static_cast<long>(second.size()));
  ASSERT_TRUE(HasUnsent(pair.server));
  EXPECT_EQ(pair.server.waitFor, IoWait::kWritable);
  const std::int64_t now = MonotonicMs();
  EXPECT_GT(pair.server.deadlineMs, now);
  EXPECT_LE(pair.server.deadlineMs, now + 1000);

  std::string received;
  EXPECT_EQ(pair.TakeTheRest(received), 1);
  EXPECT_FALSE(HasUnsent(pair.server));
  EXPECT_EQ(pair.server.deadlineMs, 0);
  received += pair.Drain();
  EXPECT_TRUE(received == first + second) << received.size();
}

TEST(Outbox, BytesPastTheBoundWaitInAFileAndGoOutInOrder) {
  TimeoutOf timeout(1000);
  Pair pair;
  // A page built in pieces, four times the bound, while the client takes
  // nothing: no send waits for the client, and memory stays within the bound.
  std::string page;
  for (int i = 0; page.size() < 4 * kMaxOutboxBytes; ++i) {
    const std::string piece = Pattern(8000 + i % 7);
    ASSERT_EQ(SendResponseBytes(pair.server, piece.data(), piece.size()), static_cast<long>(piece.size()));
    page += piece;
  }
  ASSERT_TRUE(HasUnsent(pair.server));
  EXPECT_LE(pair.server.outbox.bytes.size(), kMaxOutboxBytes);
  EXPECT_GT(pair.server.outbox.fileLeft, 0u);

  std::string received;
  EXPECT_EQ(pair.TakeTheRest(received), 1);
  EXPECT_FALSE(pair.server.outbox.file.IsOpen());
  received += pair.Drain();
  EXPECT_TRUE(received == page) << received.size() << " of " << page.size();
}

TEST(Outbox, AClientSlowerThanThePaceIsDroppedAndTheLogCountsWhatWentOut) {
  TimeoutOf timeout(1000);
  Pair pair;
  const std::string body = Pattern(kMaxOutboxBytes);
  pair.server.request.bytesSent = static_cast<long long>(body.size());
  ASSERT_EQ(SendResponseBytes(pair.server, body.data(), body.size()), static_cast<long>(body.size()));
  ASSERT_TRUE(HasUnsent(pair.server));
  const std::uint64_t unsent = pair.server.outbox.bytes.size() - pair.server.outbox.bytesFrom;

  // Within its time the client may take nothing: the send waits.
  const std::int64_t start = pair.server.outbox.paceSinceMs;
  EXPECT_EQ(ContinueSending(pair.server, start + 500), kSendWait);
  // A whole Timeout without 64 KB taken: the rest is dropped.
  EXPECT_EQ(ContinueSending(pair.server, start + 1000), 0);
  EXPECT_FALSE(HasUnsent(pair.server));
  EXPECT_EQ(pair.server.request.bytesSent, static_cast<long long>(body.size() - unsent));
}

TEST(Outbox, WithoutAnOutboxASendIsWhole) {
  Pair pair;
  pair.server.outbox.enabled = false;
  EXPECT_EQ(SendResponseBytes(pair.server, "abc", 3), 3);
  EXPECT_FALSE(HasUnsent(pair.server));
  EXPECT_EQ(pair.Drain(), "abc");
}

}  // namespace
}  // namespace halbek

// Console text handed to a writer thread: a console that takes nothing never
// holds up the thread that prints, nothing is lost unannounced, order stays.
#include "platform/console_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace halbek {
namespace {

TEST(ConsoleQueueTest, AWriterThatTakesNothingNeverHoldsUpAPrinterAndDropsAreCounted) {
  ConsoleQueue queue(16);
  // No writer at all: every push returns at once; what does not fit is dropped.
  EXPECT_TRUE(queue.Push("Halbek 4.6\r\n"));  // 12 bytes
  EXPECT_TRUE(queue.Push("ab"));               // 14
  EXPECT_FALSE(queue.Push("cde"));             // 17: over
  EXPECT_FALSE(queue.Push("0123456789abcdefg"));
  EXPECT_TRUE(queue.Push("xy"));               // 16: fits exactly
  EXPECT_FALSE(queue.WaitWritten(0));

  std::string text;
  ASSERT_TRUE(queue.Take(text, 0));
  EXPECT_EQ(text, "[2 console texts dropped: the console took no text]\r\nHalbek 4.6\r\nabxy");
  // Taken but not yet written: still not done; room again for printers.
  EXPECT_FALSE(queue.WaitWritten(0));
  EXPECT_TRUE(queue.Push("0123456789abcdef"));
  queue.Written();
  ASSERT_TRUE(queue.Take(text, 0));
  EXPECT_EQ(text, "0123456789abcdef");
  queue.Written();
  EXPECT_TRUE(queue.WaitWritten(0));
  EXPECT_FALSE(queue.Take(text, 0));
}

TEST(ConsoleQueueTest, TheEndWaitsForAWriterOnAnotherThread) {
  ConsoleQueue queue(1 << 10);
  std::string written;
  std::thread writer([&] {
    std::string text;
    while (written.size() < 6 && queue.Take(text, 5000)) {
      written += text;
      queue.Written();
    }
  });
  for (const char* piece : {"ab", "cd", "ef"}) ASSERT_TRUE(queue.Push(piece));
  EXPECT_TRUE(queue.WaitWritten(5000));
  writer.join();
  EXPECT_EQ(written, "abcdef");
}

}  // namespace
}  // namespace halbek

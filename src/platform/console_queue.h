// Console text handed from any thread to the one thread that writes it, so
// that a console that takes no text for a while (a selection held in its
// window) never holds up the worker that printed. Bounded: text beyond the
// capacity is dropped and counted, and the writer reports the count with
// the next text it takes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace halbek {

class ConsoleQueue {
 public:
  explicit ConsoleQueue(std::size_t capacityBytes) : capacity_(capacityBytes) {}

  // Never waits for the writer. false when the text was dropped.
  bool Push(std::string_view text);
  // Writer: waits up to timeoutMs (< 0: no limit) for text and takes all
  // there is, led by a line that counts what was dropped. false on time-out.
  bool Take(std::string& text, int timeoutMs);
  // Writer: what it took last is written.
  void Written();
  // Waits up to timeoutMs until everything pushed has been written. true then.
  bool WaitWritten(int timeoutMs);

 private:
  const std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> texts_;
  std::size_t queuedBytes_ = 0;
  std::size_t droppedTexts_ = 0;
  bool writing_ = false;
};

}  // namespace halbek

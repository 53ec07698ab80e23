/*
 * Hands console text to a writer thread under one mutex. Push appends while the byte capacity
 * holds. Take gives the writer everything at once and marks a write under way, and Written clears
 * that mark. WaitWritten waits until nothing is queued, dropped or being written. One condition
 * variable serves every waiter, so each change notifies all of them.
 */
#include "platform/console_queue.h"

#include <chrono>

#include "platform/format.h"

namespace halbek {

bool ConsoleQueue::Push(std::string_view text) {
  {
    std::lock_guard lock(lock_);
    // A text larger than the whole capacity is dropped even when the queue is empty.
    if (queuedBytes_ + text.size() > capacity_) {
      ++droppedTexts_;
      return false;
    }
    texts_.emplace_back(text);
    queuedBytes_ += text.size();
  }
  changed_.notify_all();
  return true;
}

bool ConsoleQueue::Take(std::string& text, int timeoutMs) {
  std::unique_lock lock(lock_);
  const auto ready = [this] { return !texts_.empty() || droppedTexts_ > 0; };
  if (timeoutMs < 0) {
    changed_.wait(lock, ready);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return false;
  }
  text.clear();
  if (droppedTexts_ > 0) {
    char note[96];
    FormatText(note, sizeof note, "[%llu console texts dropped: the console took no text]\r\n",
               static_cast<unsigned long long>(droppedTexts_));
    text = note;
    droppedTexts_ = 0;
  }
  for (const std::string& queued : texts_) text += queued;
  texts_.clear();
  queuedBytes_ = 0;
  // Stays set until Written, so WaitWritten cannot return while the taken text is still being
  // written.
  writing_ = true;
  return true;
}

void ConsoleQueue::Written() {
  {
    std::lock_guard lock(lock_);
    writing_ = false;
  }
  changed_.notify_all();
}

bool ConsoleQueue::WaitWritten(int timeoutMs) {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return texts_.empty() && droppedTexts_ == 0 && !writing_; });
}

}  // namespace halbek

#include "platform/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/format.h"

namespace halbek {

namespace {

// Loops until the descriptor took every byte; no stdio buffer in between.
void WriteFully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

std::atomic<bool> gBareLineEnds{false};

// text with every "\r\n" as "\n" when the journal takes standard output.
void WriteConsoleText(const char* data, std::size_t size) {
  if (!gBareLineEnds.load(std::memory_order_relaxed)) {
    WriteFully(STDOUT_FILENO, data, size);
    return;
  }
  char line[kMaxFormattedText + 1];
  while (size > 0) {
    std::size_t used = 0;
    std::size_t taken = 0;
    for (; taken < size && used < sizeof line; ++taken) {
      if (data[taken] == '\r' && taken + 1 < size && data[taken + 1] == '\n') continue;
      line[used++] = data[taken];
    }
    WriteFully(STDOUT_FILENO, line, used);
    data += taken;
    size -= taken;
  }
}

}  // namespace

void ConsoleWrite(std::string_view text) {
  if (!ToConsoleSink(text)) WriteConsoleText(text.data(), text.size());
}

bool UseJournalLineEnds() {
  // The journal names its stream "device:inode"; a child that inherited the
  // variable but writes elsewhere keeps its line ends.
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat output {};
  if (stream == nullptr || ::fstat(STDOUT_FILENO, &output) != 0) return false;
  const std::string own = std::to_string(output.st_dev) + ":" + std::to_string(output.st_ino);
  if (own != stream) return false;
  gBareLineEnds.store(true);
  return true;
}

void ErrorWrite(std::string_view text) {
  if (ToConsoleSink(std::string(text) + "\r\n")) return;
  // One write for a usual line, so that lines of two threads never mix.
  char line[kMaxFormattedText + 2];
  if (text.size() < sizeof line) {
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    WriteFully(STDERR_FILENO, line, text.size() + 1);
    return;
  }
  WriteFully(STDERR_FILENO, text.data(), text.size());
  WriteFully(STDERR_FILENO, "\n", 1);
}

}  // namespace halbek

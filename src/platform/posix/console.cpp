#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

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

}  // namespace

void ConsoleWrite(std::string_view text) { WriteFully(STDOUT_FILENO, text.data(), text.size()); }

void ConsolePrintf(const char* format, ...) {
  char line[kMaxFormattedText + 1];
  va_list args;
  va_start(args, format);
  const int length = FormatTextV(line, sizeof line, format, args);
  va_end(args);
  WriteFully(STDOUT_FILENO, line, static_cast<std::size_t>(length));
}

void ErrorWrite(std::string_view text) {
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

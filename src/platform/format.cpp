/*
 * Formats printf-style text into a caller's buffer, capped at 1023 characters whatever the
 * buffer's size.
 */
#include "platform/format.h"

#include <algorithm>
#include <cstdio>

namespace halbek {

int FormatTextV(char* buffer, std::size_t size, const char* format, va_list args) {
  // A null or zero-size buffer is left untouched, with no NUL written.
  if (buffer == nullptr || size == 0) return 0;
  const std::size_t limit = std::min(size, kMaxFormattedText + 1);
  const int wanted = std::vsnprintf(buffer, limit, format, args);
  if (wanted < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // vsnprintf reports the full length wanted: 2000 wanted in a 4096-byte buffer gives limit 1024
  // and a return of 1023.
  return static_cast<int>(std::min(static_cast<std::size_t>(wanted), limit - 1));
}

int FormatText(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = FormatTextV(buffer, size, format, args);
  va_end(args);
  return written;
}

}  // namespace halbek

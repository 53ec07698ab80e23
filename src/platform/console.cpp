// The parts of the console output that are the same on every system.
#include "platform/console.h"

#include <cstdarg>
#include <cstddef>

#include "platform/format.h"

namespace halbek {

void ConsolePrintf(const char* format, ...) {
  char line[kMaxFormattedText + 1];
  va_list args;
  va_start(args, format);
  const int length = FormatTextV(line, sizeof line, format, args);
  va_end(args);
  ConsoleWrite({line, static_cast<std::size_t>(length)});
}

}  // namespace halbek

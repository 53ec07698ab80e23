// The parts of the console output that are the same on every system.
#include "platform/console.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>

#include "platform/format.h"

namespace halbek {

namespace {
// Counts only formatted texts that end in a newline, not plain ConsoleWrite calls.
std::atomic<long> linesPrinted{0};
std::atomic<void (*)(std::string_view)> gConsoleSink{nullptr};
}  // namespace

long ConsoleLinesPrinted() { return linesPrinted.load(); }

void SendConsoleTo(void (*sink)(std::string_view text)) { gConsoleSink.store(sink); }

bool ToConsoleSink(std::string_view text) {
  // Loaded once, so the sink that was checked is the one called, even if another thread swaps it
  // meanwhile.
  const auto sink = gConsoleSink.load();
  if (sink == nullptr) return false;
  sink(text);
  return true;
}

void ConsolePrintf(const char* format, ...) {
  char line[kMaxFormattedText + 1];
  va_list args;
  va_start(args, format);
  const int length = FormatTextV(line, sizeof line, format, args);
  va_end(args);
  // A text cut at 1023 characters loses its final newline and is not counted; an empty or failed
  // format (length 0) is not counted either.
  if (length > 0 && line[length - 1] == '\n') linesPrinted.fetch_add(1);
  ConsoleWrite({line, static_cast<std::size_t>(length)});
}

}  // namespace halbek

// The console lines of a program that has no console (a Windows service):
// whole lines out of the pieces they are printed in, and which of them report
// an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halbek {

// A line that never ends is handed on once it holds this many bytes.
inline constexpr std::size_t kMaxConsoleLine = 4096;

// Not thread-safe: the caller holds a lock around Add.
class ConsoleLines {
 public:
  // Adds printed text; returns the lines it completed, each without its line
  // end ("\r\n" or "\n").
  std::vector<std::string> Add(std::string_view text);

 private:
  std::string pending_;
};

// Whether a console line reports an error an administrator must see (a
// configuration error, an endpoint or log that could not be opened, a
// program or filter that could not be started), rather than progress.
// Refused clients ("Queue is full") are not: they come in floods.
bool IsErrorLine(std::string_view line);

}  // namespace halbek

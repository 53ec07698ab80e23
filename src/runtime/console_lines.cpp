#include "runtime/console_lines.h"

#include <array>

namespace halbek {

std::vector<std::string> ConsoleLines::Add(std::string_view text) {
  std::vector<std::string> lines;
  for (const char c : text) {
    if (c == '\n') {
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      lines.push_back(std::move(pending_));
      pending_.clear();
      continue;
    }
    pending_.push_back(c);
    if (pending_.size() >= kMaxConsoleLine) {
      lines.push_back(std::move(pending_));
      pending_.clear();
    }
  }
  return lines;
}

bool IsErrorLine(std::string_view line) {
  // How the server's error messages begin; the filter messages come after
  // the library's name on a line of their own.
  // ("Nothing to serve" is reported by the service's own failure report.)
  // A refused reload's line says why in itself.
  constexpr std::array<std::string_view, 13> kErrorStarts = {
      "Error",           "Warning Line[",       "Port [",          "bind on HTTPsocket failed",
      "listen on HTTPsocket failed", "accept on HTTPsocket failed", "Can't open log file", "HeapAlloc error",
      "StartProcess error", "Could not",        "WSAStartup Error", "Reload of",
      "Can't reopen log file"};
  for (std::string_view start : kErrorStarts) {
    if (line.starts_with(start)) return true;
  }
  return false;
}

}  // namespace halbek

#include "platform/console.h"

#include <cstring>
#include <string>

#include "platform/format.h"
#include "platform/service.h"
#include "platform/win32/wide.h"

namespace halbek {

namespace {

bool HaveStream(DWORD stream) {
  const HANDLE handle = ::GetStdHandle(stream);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// WriteFile, not the C runtime's text mode, so "\r\n" stays "\r\n".
void WriteFully(DWORD stream, const char* data, std::size_t size) {
  const HANDLE handle = ::GetStdHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // a service has no console
  while (size > 0) {
    const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

}  // namespace

void ConsoleWrite(std::string_view text) {
  if (!ToConsoleSink(text)) WriteFully(STD_OUTPUT_HANDLE, text.data(), text.size());
}

void ErrorWrite(std::string_view text) {
  if (ToConsoleSink(std::string(text) + "\r\n")) return;
  // No message box: an unattended server (a service, a scheduled start) would
  // wait for a click that never comes. Without standard error the line goes
  // to the system's event log instead.
  if (!HaveStream(STD_ERROR_HANDLE)) {
    ReportErrorEvent(text);
    return;
  }
  // One write for a usual line, so that lines of two threads never mix.
  char line[kMaxFormattedText + 3];
  if (text.size() + 2 <= sizeof line) {
    std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\r';
    line[text.size() + 1] = '\n';
    WriteFully(STD_ERROR_HANDLE, line, text.size() + 2);
    return;
  }
  WriteFully(STD_ERROR_HANDLE, text.data(), text.size());
  WriteFully(STD_ERROR_HANDLE, "\r\n", 2);
}

bool UseJournalLineEnds() { return false; }  // there is no journal on standard output here

}  // namespace halbek

#include "platform/console.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console_queue.h"
#include "platform/format.h"
#include "platform/service.h"
#include "platform/win32/wide.h"

namespace halbek {

namespace {

bool HaveStream(DWORD stream) {
  const HANDLE handle = ::GetStdHandle(stream);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// A console window shows UTF-16: the server's UTF-8 text goes there through
// the wide call, so that non-ASCII paths print right whatever the console's
// code page. Pipes and files get the bytes as they are, with WriteFile (not
// the C runtime's text mode), so "\r\n" stays "\r\n".
void WriteHandle(HANDLE handle, bool console, const char* data, std::size_t size) {
  if (console) {
    const std::wstring wide = Widen({data, size});
    const wchar_t* left = wide.data();
    std::size_t count = wide.size();
    while (count > 0) {
      const DWORD chunk = count > 0x8000 ? 0x8000 : static_cast<DWORD>(count);
      DWORD written = 0;
      if (!::WriteConsoleW(handle, left, chunk, &written, nullptr) || written == 0) return;
      left += written;
      count -= written;
    }
    return;
  }
  while (size > 0) {
    const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

void WriteFully(DWORD stream, const char* data, std::size_t size) {
  const HANDLE handle = ::GetStdHandle(stream);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // a service has no console
  WriteHandle(handle, IsConsole(handle), data, size);
}

// Standard output, when it is a console window, is written by a thread of its
// own: while someone selects text in the window (a click with QuickEdit on,
// the default) the console takes nothing, and no worker may wait for it.
constexpr std::size_t kConsoleQueueBytes = 1 << 20;
// How long the program's end waits for the writer to show what is queued.
constexpr int kConsoleDrainMs = 2000;

ConsoleQueue& consoleQueue = *new ConsoleQueue(kConsoleQueueBytes);
HANDLE gConsoleOutput = nullptr;  // set once, before the writer starts

DWORD WINAPI ConsoleWriter(void*) {
  std::string text;
  for (;;) {
    if (!consoleQueue.Take(text, -1)) continue;
    WriteHandle(gConsoleOutput, true, text.data(), text.size());
    consoleQueue.Written();
  }
}

void DrainConsoleAtExit() { consoleQueue.WaitWritten(kConsoleDrainMs); }

// Whether standard output is a console window with its writer thread running.
bool ConsoleWriterRunning() {
  static const bool running = [] {
    const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !IsConsole(handle)) return false;
    gConsoleOutput = handle;
    const HANDLE thread = ::CreateThread(nullptr, 64 * 1024, ConsoleWriter, nullptr,
                                         STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return false;
    ::CloseHandle(thread);
    std::atexit(DrainConsoleAtExit);
    return true;
  }();
  return running;
}

}  // namespace

void ConsoleWrite(std::string_view text) {
  if (ToConsoleSink(text)) return;
  if (ConsoleWriterRunning()) {
    consoleQueue.Push(text);
    return;
  }
  WriteFully(STD_OUTPUT_HANDLE, text.data(), text.size());
}

void ErrorWrite(std::string_view text) {
  if (ToConsoleSink(std::string(text) + "\r\n")) return;
  // No message box: an unattended server (a service, a scheduled start) would
  // wait for a click that never comes. Without standard error the line goes
  // to the system's event log instead.
  if (!HaveStream(STD_ERROR_HANDLE)) {
    ReportServiceEvent(ServiceEvent::Error, text);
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

// Console output: every text goes to standard output at once, unbuffered, so
// that lines reach a pipe or a file in the order they were printed.
#pragma once

#include <string_view>

namespace halbek {

// Writes the whole text to standard output with no buffering in between.
void ConsoleWrite(std::string_view text);

// printf-style console line; the text is cut at 1023 characters like every
// other formatted text of the server.
void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// How many lines ConsolePrintf has ended so far: the configuration test counts
// the messages a start prints with it.
long ConsoleLinesPrinted();

// One line on standard error, used where a desktop message box would be
// shown: a box would wait for a click that an unattended server never gets.
void ErrorWrite(std::string_view text);

// From this call on, every text of ConsoleWrite, ConsolePrintf and ErrorWrite
// goes to sink instead (null: back to the standard streams). sink may be
// called from any thread, with a piece of a line or several lines.
void SendConsoleTo(void (*sink)(std::string_view text));
// For the backends: hands text to the sink; false when there is none.
bool ToConsoleSink(std::string_view text);

// Console lines end in "\r\n". The system journal shows a CR as a control
// character, so when standard output is the journal, from this call on every
// "\r\n" of ConsoleWrite and ConsolePrintf goes out as "\n". true when it
// switched; false (nothing changes) where there is no such journal.
bool UseJournalLineEnds();

}  // namespace halbek

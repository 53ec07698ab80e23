// The bounded formatter: every text the server sends or logs is formatted into
// a fixed buffer and holds at most 1023 characters.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace halbek {

inline constexpr std::size_t kMaxFormattedText = 1023;

// Formats into buffer (size bytes), writing at most min(size - 1, 1023)
// characters and always a terminating NUL. Returns the characters written.
int FormatText(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int FormatTextV(char* buffer, std::size_t size, const char* format, va_list args);

}  // namespace halbek

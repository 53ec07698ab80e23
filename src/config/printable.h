// Text from files and paths, made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace halbek {

// text with every byte that a terminal would not show as a character written
// as \xHH: control characters (C0, DEL, and the C1 range as UTF-8), and bytes
// that are not part of a valid UTF-8 sequence. Printable ASCII and valid UTF-8
// pass unchanged.
std::string Printable(std::string_view text);

}  // namespace halbek

// The parts of File that are the same on every system.
#include "platform/file.h"

#include <string>

namespace halbek {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // This file's own handle is closed first; other's handle and cache hold pass over, and other
    // is left closed with no attributes.
    Close();
    handle_ = other.handle_;
    attributes_ = other.attributes_;
    haveAttributes_ = other.haveAttributes_;
    cached_ = std::move(other.cached_);
    position_ = other.position_;
    other.handle_ = -1;
    other.haveAttributes_ = false;
  }
  return *this;
}

bool AppendTextLine(const char* path, std::string_view text) {
  File file;
  if (file.OpenAppend(path) != 0) return false;
  std::string line;
  line.reserve(text.size() + 16);
  for (const char c : text) {
    // A CR goes before every '\n', so text that already ends in "\r\n" comes out as "\r\r\n".
    if (c == '\n') line.push_back('\r');
    line.push_back(c);
  }
  std::size_t done = 0;
  while (done < line.size()) {
    const long written = file.Write(line.data() + done, line.size() - done);
    // A partial write is continued from where it stopped; a failed write ends the loop, and true
    // is still returned.
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace halbek

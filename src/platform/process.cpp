// The parts of child processes and their pipes that are the same on every system.
#include "platform/process.h"

namespace halbek {

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

}  // namespace halbek

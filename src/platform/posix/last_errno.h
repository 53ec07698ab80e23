// The error code of the system call that just failed, never 0: a caller that
// returns it as a failure must not say success.
#pragma once

#include <cerrno>

namespace halbek {

inline int LastErrno() { return errno != 0 ? errno : EIO; }

}  // namespace halbek

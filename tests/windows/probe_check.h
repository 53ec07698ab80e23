// The checks of the Windows probe programs: one line per failed check, and
// the count of failures for the exit status.
#pragma once

#include <cstdio>

namespace probe {

inline int failures = 0;

inline void Check(bool passed, const char* what) {
  if (passed) return;
  ++failures;
  std::printf("FAILED: %s\n", what);
  std::fflush(stdout);
}

}  // namespace probe

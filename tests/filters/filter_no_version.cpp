// A filter library that lacks GetFilterVersion.
#include <cstdlib>

#include "filters/filter_api.h"

extern "C" __attribute__((visibility("default"))) std::uint32_t HttpFilterProc(void*, std::uint32_t,
                                                                               void*) {
  std::abort();
}

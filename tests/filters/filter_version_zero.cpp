// A filter whose GetFilterVersion returns 0: only 1 counts as success.
#include <cstdlib>
#include <cstring>

#include "filters/filter_api.h"

#define FILTER_EXPORT extern "C" __attribute__((visibility("default")))

FILTER_EXPORT int GetFilterVersion(HTTP_FILTER_VERSION* version) {
  std::strcpy(version->lpszFilterDesc, "Filter that refuses to start");
  version->dwFlags = SF_NOTIFY_LOG;
  return 0;
}

FILTER_EXPORT std::uint32_t HttpFilterProc(void*, std::uint32_t, void*) { std::abort(); }

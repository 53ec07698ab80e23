// A filter whose GetFilterVersion returns 0: only 1 counts as success.
#include <cstdlib>
#include <cstring>

#include "filters/filter_api.h"

FILTER_EXPORT int FILTER_CALL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  std::strcpy(version->lpszFilterDesc, "Filter that refuses to start");
  version->dwFlags = SF_NOTIFY_LOG;
  return 0;
}

FILTER_EXPORT std::uint32_t FILTER_CALL HttpFilterProc(void*, std::uint32_t, void*) { std::abort(); }

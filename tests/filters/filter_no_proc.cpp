// A filter library that lacks HttpFilterProc.
#include <cstring>

#include "filters/filter_api.h"

FILTER_EXPORT int FILTER_CALL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  std::strcpy(version->lpszFilterDesc, "Filter without HttpFilterProc");
  version->dwFlags = SF_NOTIFY_LOG;
  return 1;
}

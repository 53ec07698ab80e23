// A filter that fills every byte of its description and leaves it
// unterminated, and asks for the low order bit alone.
#include <cstdlib>
#include <cstring>

#include "filters/filter_api.h"

FILTER_EXPORT int FILTER_CALL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  std::memset(version->lpszFilterDesc, 'x', sizeof version->lpszFilterDesc);
  version->dwFlags = SF_NOTIFY_ORDER_LOW;
  return 1;
}

FILTER_EXPORT std::uint32_t FILTER_CALL HttpFilterProc(void*, std::uint32_t, void*) { std::abort(); }

// A filter that asks for many notifications, in an order unlike the printing
// order, plus one bit that has no line. Its description names the server
// version it was offered.
#include <cstdio>
#include <cstdlib>

#include "filters/filter_api.h"

FILTER_EXPORT int FILTER_CALL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  const unsigned server = version->dwServerFilterVersion;
  std::snprintf(version->lpszFilterDesc, sizeof version->lpszFilterDesc,
                "Notify sample filter for server %u.%u", server >> 16, server & 0xffffu);
  version->dwFilterVersion = 0x00010000u;
  version->dwFlags = 0x10000000u | SF_NOTIFY_END_OF_NET_SESSION | SF_NOTIFY_LOG |
                     SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_SEND_RESPONSE |
                     SF_NOTIFY_AUTHENTICATION | SF_NOTIFY_URL_MAP | SF_NOTIFY_PREPROC_HEADERS |
                     SF_NOTIFY_READ_RAW_DATA | SF_NOTIFY_ORDER_DEFAULT | SF_NOTIFY_NONSECURE_PORT;
  return 1;
}

// The server never delivers a notification: a call here is a fault.
FILTER_EXPORT std::uint32_t FILTER_CALL HttpFilterProc(void*, std::uint32_t, void*) { std::abort(); }
